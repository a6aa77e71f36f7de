import QtQuick
import Norl

// The empty list: a title and what to expect.
Item {
    id: root
    required property MailScreen screen

    Column {
        anchors.centerIn: parent
        width: parent.width
        spacing: 6
        Text {
            textFormat: Text.PlainText
            objectName: "emptyTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: root.screen.emptyTitle
            font: T.headline
            color: T.textPrimary
        }
        Text {
            textFormat: Text.PlainText
            objectName: "emptyDetail"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: root.screen.emptyDetail
            font: T.body
            color: T.textSecondary
        }
    }
}
