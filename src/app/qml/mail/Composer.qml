import QtQuick
import Norl

// The reply and hand-off card at the foot. The texts live in the view state, so switching modes
// keeps both; every switch puts the cursor into the new field.
Rectangle {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    readonly property bool handoff: env.ui.composer === "handoff"
    readonly property string clientName: pane.shortName(env.ui.handoffClient)

    objectName: "composer"
    implicitHeight: column.implicitHeight + 24
    radius: 14
    color: T.paper
    border.color: T.accent
    border.width: 1.5

    function focusField() {
        (root.handoff ? instruction : reply).takeFocus();
    }
    Component.onCompleted: if (!T.snapshotMode) focusLater.start()
    Timer {
        id: focusLater
        interval: 50
        onTriggered: root.focusField()
    }
    Connections {
        target: root.env.ui
        function onComposerChanged() {
            if (root.env.ui.composer !== "resting")
                root.focusField();
        }
    }

    Column {
        id: column
        x: 12
        y: 12
        width: root.width - 24
        spacing: 10

        Item {
            width: parent.width
            height: modes.height
            Segmented {
                id: modes
                objectName: "modes"
                Accessible.name: "Reply or hand off"
                options: [{ value: "reply", title: "Reply" },
                          { value: "handoff", title: "Hand to " + root.clientName }]
                selection: root.handoff ? "handoff" : "reply"
                onChose: value => root.env.ui.composer = value
            }
            Text {
                textFormat: Text.PlainText
                objectName: "composerRecipients"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, parent.width - modes.width - 12)
                horizontalAlignment: Text.AlignRight
                text: root.pane.composerRecipients
                font: T.caption
                color: T.textTertiary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        NField {
            id: reply
            objectName: "replyField"
            visible: !root.handoff
            x: 2
            width: parent.width - 4
            placeholder: "Write your reply"
            value: root.env.ui.replyText
            onTextChanged: if (text !== root.env.ui.replyText) root.env.ui.replyText = text
            font: T.reading
            vertical: true
            minLines: 3
            maxLines: 10
        }
        NField {
            id: instruction
            objectName: "instructionField"
            visible: root.handoff
            x: 2
            width: parent.width - 4
            placeholder: "Tell " + root.clientName + " what to do with this conversation"
            value: root.env.ui.handoffInstruction
            onTextChanged: if (text !== root.env.ui.handoffInstruction) root.env.ui.handoffInstruction = text
            font: T.reading
            vertical: true
            minLines: 1
            maxLines: 5
        }
        Item {
            visible: !root.handoff
            width: parent.width
            height: visible ? 28 : 0
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "It leaves after " + root.pane.undoSeconds + " seconds. You can take it back."
                font: T.caption
                color: T.textTertiary
            }
            MailButton {
                objectName: "send"
                anchors.right: parent.right
                kind: "prominent"
                symbol: "paperplane.fill"
                text: "Send"
                keys: "\u2318\u21B5"
                enabled: !root.pane.isBlank(root.env.ui.replyText)
                onClicked: root.pane.sendReply()
            }
        }
        Item {
            visible: root.handoff
            width: parent.width
            height: visible ? 28 : 0
            Rectangle {
                id: clientPill
                objectName: "clientMenu"
                anchors.verticalCenter: parent.verticalCenter
                width: pill.implicitWidth + 20
                height: 28
                radius: 14
                color: T.control
                Row {
                    id: pill
                    anchors.centerIn: parent
                    spacing: 5
                    AgentMark {
                        anchors.verticalCenter: parent.verticalCenter
                        client: root.env.ui.handoffClient
                        size: 10
                    }
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.pane.fullName(root.env.ui.handoffClient)
                        font: T.bodyM
                        color: T.textPrimary
                    }
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.down"
                        size: 8
                        color: T.textSecondary
                    }
                }
                TapHandler {
                    enabled: !T.snapshotMode
                    onTapped: clients.popup(clientPill, 0, clientPill.height)
                }
                NorlMenu {
                    id: clients
                    NorlMenuItem {
                        text: "Claude Code"
                        onTriggered: root.env.ui.handoffClient = "claudeCode"
                    }
                    NorlMenuItem {
                        text: "Codex"
                        onTriggered: root.env.ui.handoffClient = "codex"
                    }
                }
            }
            Text {
                textFormat: Text.PlainText
                anchors.left: clientPill.right
                anchors.leftMargin: 10
                anchors.right: handOffButton.left
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                text: root.env.handoffHint
                font: T.caption
                color: T.textTertiary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            MailButton {
                id: handOffButton
                objectName: "handOff"
                anchors.right: parent.right
                kind: "prominent"
                symbol: "sparkle"
                text: "Hand off"
                keys: "\u2318\u21B5"
                enabled: !root.pane.isBlank(root.env.ui.handoffInstruction)
                onClicked: root.pane.handOff()
            }
        }
    }
}
