import QtQuick
import Norl

// A key's name in a small box ("esc"); it only shows the key and does nothing.
Rectangle {
    id: root
    property string text
    implicitWidth: label.implicitWidth + 10
    implicitHeight: 16
    width: implicitWidth
    height: implicitHeight
    radius: 4
    color: T.control
    Text {
        id: label
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: T.keys(root.text)
        Accessible.role: Accessible.StaticText
        Accessible.name: T.spoken([text])
        font: T.micro
        color: T.textTertiary
    }
}
