import QtQuick
import Norl

// A stand-in for the main window's content until the main window's own root view lands: the
// window background and the program's name.
Rectangle {
    required property AppEnvironment env
    implicitWidth: 1240
    implicitHeight: 780
    color: T.window

    Text {
        anchors.centerIn: parent
        text: "Norl"
        font: T.display
        color: T.textPrimary
    }
}
