import QtQuick
import Norl

// A message in its undo window: countdown, bar, Undo. Its own quarter-second timer redraws this
// card alone; in a snapshot the frozen present stands still.
MailCard {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    required property var item
    property date tick: new Date()
    readonly property var countdown: pane.countdownAt(item.queuedAt, item.sendAfter,
                                                      env.isSnapshot ? env.present : tick)
    objectName: "sendingCard"

    Timer {
        interval: 250
        repeat: true
        running: !root.env.isSnapshot
        onTriggered: root.tick = new Date()
    }
    CardHeader {
        width: parent.width
        title: root.item.title
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "paperplane.fill"
            size: 11
            color: T.accent
        }
    }
    TabularText {
        objectName: "countdown"
        // Sits on the header row's right.
        parent: root
        x: root.width - 14 - width
        y: 14
        text: root.countdown.text
        font: T.caption
        color: T.textTertiary
    }
    CardBody {
        opacity: 0.5
        text: root.item.body
    }
    Rectangle {
        objectName: "track"
        width: parent.width
        height: 3
        radius: 1.5
        color: T.control
        Rectangle {
            objectName: "progress"
            width: parent.width * root.countdown.fraction
            height: parent.height
            radius: 1.5
            color: T.accent
        }
    }
    Row {
        spacing: 8
        MailButton {
            objectName: "undo"
            text: "Undo"
            keys: "\u2318Z"
            onClicked: root.env.undoSendItem(root.item.id)
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            visible: root.item.movesToTheirTurn
            text: "Then it moves to Their turn."
            font: T.caption
            color: T.textTertiary
        }
    }
}
