import QtQuick
import QtQuick.Templates as Tpl
import Norl

// A filter word of the command bar's footer.
Tpl.Button {
    id: root
    implicitWidth: label.implicitWidth + 12
    implicitHeight: 22
    background: Rectangle {
        radius: 6
        color: root.hovered ? T.hover : T.control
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
        font: T.caption
        color: T.textSecondary
    }
}
