import QtQuick
import Norl

// The mark of an agent program: its brand mark, or the sparkle for other clients.
Item {
    id: root
    // "claudeCode", "codex", "claudeDesktop", "other" or empty.
    property string client
    property real size: 14
    readonly property bool claude: client === "claudeCode" || client === "claudeDesktop"
    readonly property bool codex: client === "codex"

    implicitWidth: claude ? size + 2 : codex ? size + 1 : size
    implicitHeight: implicitWidth
    Accessible.name: claude ? "Claude" : codex ? "Codex" : ""

    Symbol {
        anchors.centerIn: parent
        visible: root.claude
        name: "ClaudeSpark"
        size: root.size + 2
        ownColours: true
    }
    Symbol {
        anchors.centerIn: parent
        visible: root.codex
        name: "OpenAIBlossom"
        size: root.size + 1
        color: T.textPrimary
    }
    SparkleMark {
        anchors.centerIn: parent
        visible: !root.claude && !root.codex
        size: root.size
    }
}
