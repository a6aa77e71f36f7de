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
    // How much the bar it sits in is short of room: 0 shows everything, 1 drops the key hint,
    // 2 also the title where a mark or symbol stands for it (the title stays in the tool tip and
    // the name a reader hears).
    property int squeeze: 0
    readonly property bool hasMark: agentClient.length > 0 || symbol.length > 0
    readonly property bool showsTitle: squeeze < 2 || !hasMark
    // The widths at each squeeze, from what the parts measure whether shown or not.
    readonly property real markWidth: agentClient.length > 0 ? markMeasure.implicitWidth + 6
                                    : symbol.length > 0 ? 11 + 6 : 0
    readonly property real hintWidth: keys.length > 0 ? hintMeasure.implicitWidth + 6 : 0
    function widthAt(level) {
        const title = level < 2 || !hasMark ? Math.ceil(titleMeasure.advanceWidth) : -6;
        return leftPadding + rightPadding + markWidth + title + (level < 1 ? hintWidth : 0);
    }

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: barHeight
    leftPadding: 12
    rightPadding: 12
    topPadding: 0
    bottomPadding: 0
    opacity: pressed ? 0.7 : 1.0
    ToolTip.text: T.keys(showsTitle ? help : help.length > 0 ? text + ": " + help : text)
    ToolTip.visible: hovered && (help.length > 0 || !showsTitle)
    Accessible.name: text
    // A reader's Press does what a click does; the template's own press does not reach onClicked.
    Accessible.onPressAction: root.clicked()
    Accessible.description: T.spoken([help, T.keys(keys)])

    TextMetrics {
        id: titleMeasure
        font: T.bodyM
        text: root.text
    }
    AgentMark {
        id: markMeasure
        visible: false
        client: root.agentClient
        size: 11
    }
    KeyHint {
        id: hintMeasure
        visible: false
        keys: root.keys
    }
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
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            visible: root.showsTitle
            width: Math.ceil(titleMeasure.advanceWidth)
            text: root.text
            font: T.bodyM
            color: root.prominent ? T.onAccent : T.textPrimary
        }
        KeyHint {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.keys.length > 0 && root.squeeze < 1
            keys: root.keys
            onAccent: root.prominent // qmllint disable
        }
    }
    background: Rectangle {
        radius: height / 2
        color: root.prominent ? T.accent : T.control
        FocusRing {
            shown: root.visualFocus
            controlRadius: parent.radius
        }
    }
    // Return presses the button the keyboard is on, as Space does.
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()
}
