import QtQuick
import QtQuick.Controls
import QtQuick.Templates as Tpl
import Norl

// A filter token of the command bar; the whole chip removes it.
Tpl.Button {
    id: root
    signal removed()
    implicitWidth: label.implicitWidth + 16
    implicitHeight: 24
    ToolTip.text: "Remove this filter"
    ToolTip.visible: hovered
    onClicked: root.removed()
    background: Rectangle {
        radius: 7
        color: T.accentSoft
        FocusRing {
            shown: root.visualFocus
            controlRadius: parent.radius
        }
    }
    contentItem: Item {}
    Text {
        id: label
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: root.text
        font: T.bodyM
        color: T.accent
    }
}
