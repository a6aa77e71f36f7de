import QtQuick
import Norl

// The one-line prompt at the foot while nothing is being written; a click opens the reply.
Rectangle {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    objectName: "restingComposer"
    implicitHeight: 36
    radius: height / 2
    color: T.control
    Accessible.role: Accessible.Button
    Accessible.name: prompt.text
    Accessible.onPressAction: root.open()
    // A Tab stop after the conversation; Return or Space opens the reply as a click does.
    activeFocusOnTab: !T.snapshotMode
    // Tab brought the keyboard here: Return is the prompt's, not the list's.
    readonly property bool visualFocus: activeFocus
    Keys.onReturnPressed: root.open()
    Keys.onEnterPressed: root.open()
    Keys.onSpacePressed: root.open()

    function open() {
        env.ui.composer = "reply";
    }

    Text {
        id: prompt
        textFormat: Text.PlainText
        anchors.left: parent.left
        anchors.leftMargin: 14
        // Short of the key hints, eliding in a narrow pane.
        anchors.right: hints.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        elide: Text.ElideRight
        text: "Reply, or hand it to " + root.pane.handoffName
        font: T.body
        color: T.textTertiary
    }
    Row {
        id: hints
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        KeyCap {
            text: "R"
        }
        KeyCap {
            text: "\u2318J"
        }
    }
    TapHandler {
        onTapped: root.open()
    }
    FocusRing {
        shown: root.activeFocus
        controlRadius: root.radius
    }
}
