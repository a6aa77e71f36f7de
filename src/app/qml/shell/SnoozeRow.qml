import QtQuick
import QtQuick.Templates as Tpl
import Norl

// One choice of the snooze panel: its label and, at the right, its day and time.
Tpl.Button {
    id: root
    property string label
    property string detail

    implicitHeight: 30
    Accessible.name: T.spoken([label, detail])
    // Return chooses the row the keyboard is on, as Space does.
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()
    background: Rectangle {
        radius: 8
        color: root.hovered || root.activeFocus ? T.hover : "transparent"
        FocusRing {
            shown: root.activeFocus
            controlRadius: 8
        }
    }
    contentItem: Item {
        Text {
            textFormat: Text.PlainText
            anchors.left: parent.left
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: root.label
            font: T.bodyM
            color: T.textPrimary
        }
        Text {
            textFormat: Text.PlainText
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: root.detail
            font: T.caption
            color: T.textTertiary
        }
    }
}
