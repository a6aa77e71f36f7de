import QtQuick
import Norl

// A thin bar in an account's colour; agent-coloured when dashed. Without a height it takes the
// height of its parent.
Rectangle {
    property string accountColor: "work"
    property bool dashed: false
    width: 3
    height: parent ? parent.height : 0
    radius: 1.5
    color: dashed ? T.agent : (T.accounts[accountColor] ?? T.work)
}
