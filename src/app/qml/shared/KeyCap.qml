import QtQuick
import Norl

// One key of the keyboard as a small key cap, in this desktop's words.
Rectangle {
    id: root
    property string text
    property bool onAccent: false

    implicitWidth: Math.max(16, label.implicitWidth + 8)
    implicitHeight: Math.max(16, label.implicitHeight)
    width: implicitWidth
    height: implicitHeight
    radius: 4
    color: onAccent ? Qt.rgba(1, 1, 1, 0.18) : T.control

    Text {
        id: label
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: T.keys(root.text)
        Accessible.role: Accessible.StaticText
        Accessible.name: T.spoken([text])
        font: T.micro
        color: root.onAccent ? Qt.rgba(1, 1, 1, 0.75) : T.textTertiary
    }
}
