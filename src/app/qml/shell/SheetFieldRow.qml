import QtQuick
import Norl

// A labelled field of a sheet: the label at the left, the field on a rounded control fill.
Row {
    id: root
    property string label
    default property alias field: box.data
    spacing: 8

    Text {
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
        width: 52
        text: root.label
        Accessible.role: Accessible.StaticText
        Accessible.name: T.spoken([text])
        font: T.caption
        color: T.textSecondary
    }
    Rectangle {
        width: root.width - 60
        height: 30
        radius: 8
        color: T.control
        FocusRing {
            shown: box.activeFocus
            controlRadius: 8
        }
        // A scope, so the row knows when its field has the keyboard.
        FocusScope {
            id: box
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
        }
    }
}
