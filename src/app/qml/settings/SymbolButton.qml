import QtQuick
import Norl

// A button whose label is a symbol and a text, 6 points apart.
NorlButton {
    id: root
    property string symbol: "plus"
    contentItem: Row {
        spacing: 6
        opacity: root.enabled ? 1.0 : 0.45
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: root.symbol
            size: 11
            color: root.kind === "prominent" ? T.onAccent : T.textPrimary
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            font: root.font
            color: root.kind === "prominent" ? T.onAccent : T.textPrimary
        }
    }
}
