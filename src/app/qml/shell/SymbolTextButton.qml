import QtQuick
import QtQuick.Controls
import Norl

// A button of the one button style whose label is a symbol, a text and an optional key hint.
NorlButton {
    id: root
    property string symbol
    property real symbolSize: 13
    property string keyHint
    property string help
    readonly property color tint: kind === "prominent" ? T.onAccent : kind === "link" ? T.accent : T.textPrimary

    ToolTip.text: help
    ToolTip.visible: hovered && help.length > 0
    Accessible.name: text
    implicitWidth: label.implicitWidth + (filled ? 2 * horizontal : 0)
    contentItem: Item {}

    Row {
        id: label
        anchors.centerIn: parent
        spacing: 6
        opacity: root.enabled ? 1.0 : 0.45
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.symbol.length > 0
            name: root.symbol.length > 0 ? root.symbol : "info.circle"
            size: root.symbolSize
            color: root.tint
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: T.keys(root.text)
            font: T.bodyM
            color: root.tint
        }
        KeyHint {
            id: hint
            anchors.verticalCenter: parent.verticalCenter
            visible: root.keyHint.length > 0
            keys: root.keyHint
        }
        Binding {
            target: hint
            property: "onAccent"
            value: root.kind === "prominent"
        }
    }
}
