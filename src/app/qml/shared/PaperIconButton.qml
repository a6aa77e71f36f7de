import QtQuick
import QtQuick.Controls
import QtQuick.Templates as Tpl
import Norl

// A square icon button that sits on paper: no fill or line of its own.
Tpl.Button {
    id: root
    required property string symbol
    property string help

    implicitWidth: 28
    implicitHeight: 28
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
            color: T.textSecondary
        }
    }
    background: Item {
        FocusRing {
            shown: root.visualFocus
            controlRadius: height / 2
        }
    }
    // Return presses the button the keyboard is on, as Space does.
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()
}
