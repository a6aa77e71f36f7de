import QtQuick
import Norl

// A hand-off at work on this conversation: who, for how long, the instruction, its steps, Stop.
Rectangle {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    required property var run
    property date tick: new Date()

    objectName: "runCard"
    implicitHeight: column.implicitHeight + 28
    radius: 14
    color: T.control

    Timer {
        interval: 1000
        repeat: true
        running: !root.env.isSnapshot
        onTriggered: root.tick = new Date()
    }
    Column {
        id: column
        x: 14
        y: 14
        width: root.width - 28
        spacing: 10

        Item {
            width: parent.width
            height: 26
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                AgentMark {
                    anchors.verticalCenter: parent.verticalCenter
                    client: root.run.client
                    size: 12
                }
                Text {
                    textFormat: Text.PlainText
                    objectName: "runStatus"
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.run.status
                    font: T.bodyS
                    color: T.textPrimary
                }
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                TabularText {
                    objectName: "elapsed"
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.pane.elapsedAt(root.run.start, root.env.isSnapshot ? root.env.present : root.tick)
                    font: T.time
                    color: T.textTertiary
                }
                MailButton {
                    objectName: "stop"
                    barHeight: 26
                    text: "Stop"
                    onClicked: root.pane.stopRun(root.run.id)
                }
            }
        }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: root.run.instruction
            font: T.body
            color: T.textSecondary
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        Column {
            width: parent.width
            spacing: 8
            visible: root.run.steps.length > 0
            Repeater {
                model: root.run.steps
                delegate: Row {
                    id: step
                    required property var modelData
                    spacing: 10
                    Item {
                        width: 12
                        height: 16
                        Symbol {
                            anchors.centerIn: parent
                            visible: step.modelData.done
                            name: "checkmark"
                            size: 10
                            color: T.done
                        }
                        PulsingDot {
                            anchors.centerIn: parent
                            visible: !step.modelData.done
                        }
                    }
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: step.modelData.text
                        font: T.body
                        color: step.modelData.done ? T.textSecondary : T.textPrimary
                    }
                }
            }
        }
        Text {
            textFormat: Text.PlainText
            text: "You can move on. The result shows here and in Activity."
            font: T.caption
            color: T.textTertiary
        }
    }
}
