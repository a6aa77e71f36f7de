import QtQuick
import QtQuick.Controls
import Norl

// The settings window; the shell places the settings root inside.
ApplicationWindow {
    title: "Norl Settings"
    width: 900
    height: 640
    color: T.window
}
