import QtQuick
import QtQuick.Templates as Tpl
import Norl

// One choice of the snooze panel: its label and, at the right, its day and time.
Tpl.Button {
    id: root
    property string label
    property string detail

    implicitHeight: 30
    background: Rectangle {
        radius: 8
        color: root.hovered ? T.hover : "transparent"
    }
    contentItem: Item {
        Text {
            anchors.left: parent.left
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: root.label
            font: T.bodyM
            color: T.textPrimary
        }
        Text {
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: root.detail
            font: T.caption
            color: T.textTertiary
        }
    }
}
