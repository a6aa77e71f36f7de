import QtQuick
import QtQuick.Window
import Norl

// The settings window: exactly 900 points wide, at least 640 high, taller as the owner wishes.
Window {
    id: window
    required property AppEnvironment env
    title: "Settings"
    width: 900
    height: 640
    minimumWidth: 900
    maximumWidth: 900
    minimumHeight: 640
    color: "transparent"

    SettingsRoot {
        anchors.fill: parent
        env: window.env
    }
}
