import QtQuick
import Norl

// The conversation's draft: read it, edit it in place, discard it or send it.
MailCard {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    required property var draft
    readonly property bool editing: env.ui.editingDraft
    objectName: "draftCard"
    lineColor: editing ? T.accent : T.separator
    lineWidth: editing ? 1.5 : 1

    CardHeader {
        width: parent.width
        title: root.draft.title
        recipients: root.draft.recipients
        AgentMark {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.draft.byAgent
            client: root.draft.agentClient
            size: 12
        }
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            visible: !root.draft.byAgent
            name: "pencil"
            size: 11
            color: T.textSecondary
        }
    }
    CardBody {
        objectName: "draftBody"
        visible: !root.editing
        text: root.draft.body
        TapHandler {
            acceptedButtons: Qt.LeftButton
            onDoubleTapped: root.env.reply()
        }
    }
    Item {
        visible: root.editing
        width: parent.width
        height: visible ? Math.max(140, editor.implicitHeight - 8) : 0
        // Editing starts with the keyboard in the editor, as replying does in the composer, and
        // its end gives the keyboard back.
        onVisibleChanged: {
            if (T.snapshotMode)
                return;
            if (visible)
                editor.takeFocus();
            else
                editor.releaseFocus();
        }
        NField {
            id: editor
            objectName: "draftEditor"
            // Named as its card is titled ("Your draft", "Draft by …").
            label: root.draft.title
            anchors.fill: parent
            anchors.margins: -4
            vertical: true
            minLines: 7
            maxLines: 40
            font: T.reading
            value: root.env.ui.draftText
            onTextChanged: if (text !== root.env.ui.draftText) root.env.ui.draftText = text
        }
    }
    Item {
        width: parent.width
        height: 28
        Row {
            spacing: 8
            MailButton {
                objectName: "discard"
                text: "Discard"
                onClicked: root.env.discardDraftFor(root.pane.conversationId)
            }
            MailButton {
                objectName: "edit"
                visible: !root.editing
                text: "Edit"
                keys: "R"
                onClicked: root.env.reply()
            }
            MailButton {
                objectName: "cancel"
                visible: root.editing
                text: "Cancel"
                onClicked: root.env.ui.editingDraft = false
            }
        }
        MailButton {
            objectName: "send"
            anchors.right: parent.right
            kind: "prominent"
            symbol: "paperplane.fill"
            text: "Send"
            keys: "\u2318\u21B5"
            help: root.draft.sendHelp
            onClicked: root.env.sendDraftFor(root.pane.conversationId)
        }
    }
}
