import QtQuick
import Norl

// Why the conversation stands where it stands, or what an agent did with it.
Rectangle {
    id: root
    required property ConversationPane pane
    readonly property var note: pane.note
    readonly property bool agentNote: note.kind === "agentNote"

    objectName: "noteCard"
    visible: (note.kind ?? "").length > 0
    implicitHeight: visible ? Math.max(texts.implicitHeight, 18) + 24 : 0
    radius: 12
    color: T.control

    Item {
        id: icon
        x: 14
        y: 12
        width: 16
        height: 18
        Symbol {
            anchors.centerIn: parent
            visible: root.agentNote || !root.note.agentMark
            name: root.agentNote ? "checkmark" : (root.note.symbol || "arrow.turn.down.right")
            size: 12
            color: root.agentNote ? T.done : T.textSecondary
        }
        AgentMark {
            anchors.centerIn: parent
            visible: !root.agentNote && root.note.agentMark === true
            client: root.note.agentClient ?? ""
            size: 13
        }
    }
    Column {
        id: texts
        anchors.left: icon.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.rightMargin: 14
        y: 12
        spacing: 3
        Text {
            textFormat: Text.PlainText
            objectName: "noteTitle"
            width: parent.width
            text: root.note.title ?? ""
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.bodyS
            color: T.textPrimary
            wrapMode: Text.WordWrap
        }
        Text {
            textFormat: Text.PlainText
            objectName: "noteText"
            width: parent.width
            text: root.note.text ?? ""
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.body
            color: T.textSecondary
            wrapMode: Text.WordWrap
        }
    }
}
