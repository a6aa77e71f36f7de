import QtQuick
import Norl

// A labelled one-line field in a rounded control fill.
Column {
    id: root
    property string label
    property string placeholder
    property alias text: field.text
    // The state the field shows (see NField): bound state goes here.
    property alias value: field.value
    property bool secure: false
    // Take the keyboard when the field is made (the first field of a sheet).
    property alias focusOnAppear: field.focusOnAppear
    spacing: 6

    function takeFocus() {
        field.takeFocus();
    }

    Text {
        textFormat: Text.PlainText
        text: root.label
        font: T.caption
        color: T.textSecondary
    }
    Rectangle {
        width: root.width
        height: 30
        radius: 8
        color: T.control
        FocusRing {
            shown: field.editing
            controlRadius: 8
        }
        NField {
            id: field
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            placeholder: root.placeholder
            // Heard by the label it shows above it, the placeholder only as a hint.
            label: root.label.length > 0 ? root.label : root.placeholder
            secure: root.secure
            font: T.body
        }
    }
}
