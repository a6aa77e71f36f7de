import QtQuick
import QtQuick.Controls
import QtQuick.Templates as Tpl
import Norl

// A paper or prominent button of the conversation pane: an optional symbol, the title and an
// optional key hint, 6 apart.
Tpl.Button {
    id: root
    property string kind: "paper"
    property string symbol
    property string keys
    // An agent program's mark in place of the symbol.
    property string agentClient
    property string help
    property real barHeight: 28
    readonly property bool prominent: kind === "prominent"

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: barHeight
    leftPadding: 12
    rightPadding: 12
    topPadding: 0
    bottomPadding: 0
    opacity: pressed ? 0.7 : 1.0
    ToolTip.text: T.keys(help)
    ToolTip.visible: hovered && help.length > 0
    Accessible.name: text

    contentItem: Row {
        spacing: 6
        // Disabled dims the label only, never the fill.
        opacity: root.enabled ? 1.0 : 0.45
        AgentMark {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.agentClient.length > 0
            client: root.agentClient
            size: 11
        }
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.symbol.length > 0
            name: root.symbol.length > 0 ? root.symbol : "sparkle"
            size: 11
            color: root.prominent ? T.onAccent : T.textPrimary
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            font: T.bodyM
            color: root.prominent ? T.onAccent : T.textPrimary
        }
        KeyHint {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.keys.length > 0
            keys: root.keys
            onAccent: root.prominent // qmllint disable
        }
    }
    background: Rectangle {
        radius: height / 2
        color: root.prominent ? T.accent : T.control
    }
}
