import QtQuick
import QtQuick.Templates as Tpl
import Norl

// The one button style, in its flat form: glass, prominent, paper, plain or link.
Tpl.Button {
    id: root
    // A reader's Press does what a click does; the template's own press does not reach onClicked.
    Accessible.onPressAction: root.clicked()
    property string kind: "glass"
    // Height and side padding of the filled kinds; plain and link keep their label's size.
    property real barHeight: 30
    property real horizontal: 12
    readonly property bool filled: kind === "glass" || kind === "prominent" || kind === "paper"

    // Callers may set a smaller label, such as the caption font of link buttons.
    font: T.bodyM
    implicitWidth: implicitContentWidth + (filled ? 2 * horizontal : 0)
    implicitHeight: filled ? barHeight : implicitContentHeight
    opacity: pressed ? 0.7 : 1.0

    contentItem: Text {
        textFormat: Text.PlainText
        text: T.keys(root.text)
        font: root.font
        maximumLineCount: 1
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        // Disabled dims the label only, never the fill.
        opacity: root.enabled ? 1.0 : 0.45
        color: root.kind === "prominent" ? T.onAccent
             : root.kind === "plain" ? T.textSecondary
             : root.kind === "link" ? T.accent
             : T.textPrimary
    }
    background: Rectangle {
        radius: height / 2
        color: root.kind === "glass" ? T.glassControl
             : root.kind === "prominent" ? T.accent
             : root.kind === "paper" ? T.control
             : "transparent"
        border.width: root.kind === "glass" ? 0.5 : 0
        border.color: T.strokeGlass
        FocusRing {
            shown: root.visualFocus
            controlRadius: parent.radius
        }
    }
    // Return presses the button the keyboard is on, as Space does.
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()
}
