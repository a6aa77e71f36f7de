import QtQuick
import Norl

// A 52-point row of the first run's account card: the envelope square in the account's colour,
// the title over the detail, and whatever the caller puts at its trailing edge.
Item {
    id: root
    property string accountColor: "work"
    property string title
    property string detail
    height: 52

    Rectangle {
        id: square
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 30
        height: 30
        radius: 7
        color: root.accountColor === "personal" ? T.personalSoft
             : root.accountColor === "icloud" ? T.icloudSoft : T.workSoft
        Symbol {
            anchors.centerIn: parent
            name: "envelope"
            size: 12
            color: T.accounts[root.accountColor] ?? T.work
        }
    }
    Column {
        anchors.left: square.right
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 1
        Text {
            textFormat: Text.PlainText
            text: root.title
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.bodyM
            color: T.textPrimary
        }
        Text {
            textFormat: Text.PlainText
            text: root.detail
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.caption
            color: T.textSecondary
        }
    }
}
