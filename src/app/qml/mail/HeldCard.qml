import QtQuick
import Norl

// An agent's message waiting for the owner's OK: Discard or Send anyway.
MailCard {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    required property var item
    objectName: "heldCard"
    lineColor: T.needs

    CardHeader {
        width: parent.width
        title: root.item.title
        recipients: root.item.recipients
        StatusDot {
            anchors.verticalCenter: parent.verticalCenter
            tone: "needs"
            size: 6
        }
    }
    CardBody {
        text: root.item.body
    }
    Item {
        width: parent.width
        height: 28
        MailButton {
            objectName: "discard"
            text: "Discard"
            onClicked: root.env.discardHeldItem(root.item.id)
        }
        MailButton {
            objectName: "sendAnyway"
            anchors.right: parent.right
            kind: "prominent"
            symbol: "paperplane.fill"
            text: "Send anyway"
            keys: "\u2318\u21B5"
            onClicked: root.pane.release(root.item.id)
        }
    }
}
