import QtQuick
import Norl

// A labelled on/off switch: the label on the leading side, the switch at the trailing edge. Only
// the switch flips the state, never the label.
Item {
    id: root
    property string text
    property bool checked: false
    // The label of the settings row it stands in, which names a switch without a text.
    property string rowTitle
    signal toggled(bool checked)

    function flip() {
        checked = !checked;
        toggled(checked);
    }

    implicitWidth: label.implicitWidth + 8 + track.width
    implicitHeight: Math.max(label.implicitHeight, track.height)
    Accessible.role: Accessible.CheckBox
    Accessible.name: T.spoken([text.length > 0 ? text : rowTitle])
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.description: checked ? "On" : "Off"
    Accessible.onToggleAction: flip()
    Accessible.onPressAction: flip()
    // In the Tab chain like any control; Space flips it.
    activeFocusOnTab: true
    Keys.onSpacePressed: root.flip()

    Text {
        id: label
        textFormat: Text.PlainText
        anchors.left: parent.left
        anchors.right: track.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: root.text
        font: T.body
        color: T.textPrimary
        elide: Text.ElideRight
    }
    Rectangle {
        id: track
        objectName: "track"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 30
        height: 18
        radius: 9
        color: root.checked ? T.accent : T.control
        Behavior on color {
            enabled: !T.snapshotMode
            ColorAnimation { duration: 150; easing.type: Easing.OutCubic }
        }

        RectShadow {
            anchors.fill: knob
            radius: 7
            blur: 1
            offsetY: 0.5
            color: Qt.rgba(0, 0, 0, 0.2)
        }
        Rectangle {
            id: knob
            objectName: "knob"
            width: 14
            height: 14
            radius: 7
            y: 2
            x: root.checked ? track.width - width - 2 : 2
            color: "white"
            Behavior on x {
                enabled: !T.snapshotMode
                NumberAnimation { duration: 150; easing.type: Easing.OutCubic }
            }
        }
        TapHandler {
            onTapped: root.flip()
        }
        FocusRing {
            shown: root.activeFocus
            controlRadius: track.radius
        }
    }
}
