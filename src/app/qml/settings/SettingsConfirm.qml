import QtQuick
import Norl

// A confirmation with one destructive button and Cancel. However it closes, closed() follows.
SettingsSheet {
    id: root
    property string title
    property string message
    property string action: "Remove"
    signal confirmed()
    signal closed()

    panelWidth: 380
    onDismissed: root.closed()

    Column {
        width: parent.width
        spacing: 10
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: root.title
            font: T.headline
            color: T.textPrimary
            wrapMode: Text.Wrap
        }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: root.message
            font: T.body
            color: T.textSecondary
            wrapMode: Text.Wrap
        }
        Item {
            width: parent.width
            height: 30
            Row {
                anchors.right: parent.right
                spacing: 8
                NorlButton {
                    kind: "paper"
                    text: "Cancel"
                    onClicked: root.closed()
                }
                NorlButton {
                    objectName: "confirm"
                    kind: "prominent"
                    text: root.action
                    onClicked: {
                        root.confirmed();
                        root.closed();
                    }
                }
            }
        }
    }
}
