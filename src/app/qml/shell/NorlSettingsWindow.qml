import QtQuick
import QtQuick.Controls
import Norl

// The settings window; the shell places the settings root inside.
ApplicationWindow {
    objectName: "settings"
    title: "Norl Settings"
    // Exactly 900 wide; at least 640 high and as tall as the owner likes.
    width: 900
    height: 640
    minimumWidth: 900
    maximumWidth: 900
    minimumHeight: 640
    color: T.window

    ToolTipStyle {}
}
