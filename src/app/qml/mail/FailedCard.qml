import QtQuick
import Norl

// A message that did not leave: why, what it said, Discard or Retry.
MailCard {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    required property var item
    objectName: "failedCard"
    lineColor: T.needs

    CardHeader {
        width: parent.width
        title: "Not sent"
        recipients: root.item.recipients
        StatusDot {
            anchors.verticalCenter: parent.verticalCenter
            tone: "needs"
            size: 6
        }
    }
    Text {
        textFormat: Text.PlainText
        objectName: "failedDetail"
        width: parent.width
        text: root.item.detail
        font: T.body
        color: T.textSecondary
        wrapMode: Text.WordWrap
    }
    Text {
        textFormat: Text.PlainText
        width: parent.width
        text: root.item.body
        font: T.reading
        color: T.textPrimary
        wrapMode: Text.Wrap
        maximumLineCount: 4
        elide: Text.ElideRight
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
            objectName: "retry"
            anchors.right: parent.right
            kind: "prominent"
            symbol: "arrow.clockwise"
            text: "Retry"
            onClicked: root.pane.retry(root.item.id)
        }
    }
}
