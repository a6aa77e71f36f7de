import QtQuick
import Norl

// Invitations or an answer an agent wanted to send, held for the owner: who wanted what and why,
// and the buttons to drop it or send it. Both buttons wait while a send runs.
Item {
    id: root
    required property EventPanelState panel
    readonly property var view: panel.view

    implicitHeight: column.implicitHeight + 20

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: "transparent"
        border.color: T.needs
        border.width: 1
    }
    Column {
        id: column
        x: 10
        y: 10
        width: root.width - 20
        spacing: 8
        Row {
            spacing: 6
            StatusDot {
                anchors.verticalCenter: parent.verticalCenter
                tone: "needs"
                size: 6
            }
            Text {
                textFormat: Text.PlainText
                text: "Held for you"
                font: T.bodyS
                color: T.textPrimary
            }
        }
        Text {
            objectName: "heldDetail"
            width: parent.width
            text: root.view.heldDetail ?? ""
            textFormat: Text.PlainText
            font: T.caption
            color: T.textSecondary
            wrapMode: Text.Wrap
        }
        Item {
            width: parent.width
            height: 26
            NorlButton {
                objectName: "discardButton"
                text: "Discard"
                kind: "paper"
                barHeight: 26
                horizontal: 12
                enabled: !root.panel.sending
                onClicked: root.panel.discard()
            }
            NorlButton {
                objectName: "sendButton"
                anchors.right: parent.right
                text: root.view.sendLabel ?? ""
                kind: "prominent"
                barHeight: 26
                horizontal: 12
                enabled: !root.panel.sending
                onClicked: root.panel.send()
            }
        }
    }
}
