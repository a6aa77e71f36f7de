import QtQuick
import Norl

// The colour mark of an account.
Rectangle {
    property string accountColor: "work"
    property real size: 10
    width: size
    height: size
    radius: size * 0.3
    color: T.accounts[accountColor] ?? T.work
}
