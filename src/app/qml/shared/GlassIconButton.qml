import QtQuick
import QtQuick.Controls
import QtQuick.Templates as Tpl
import Norl

// A round icon button on glass, in its flat form: a circle with an edge line.
Tpl.Button {
    id: root
    required property string symbol
    property real size: 28
    property string help

    implicitWidth: size
    implicitHeight: size
    opacity: pressed ? 0.7 : 1.0
    ToolTip.text: help
    ToolTip.visible: hovered && help.length > 0
    Accessible.name: help
    // A reader's Press does what a click does; the template's own press does not reach onClicked.
    Accessible.onPressAction: root.clicked()

    contentItem: Item {
        Symbol {
            anchors.centerIn: parent
            name: root.symbol
            color: T.textPrimary
        }
    }
    background: Rectangle {
        radius: width / 2
        color: T.glassControl
        border.width: 0.5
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
