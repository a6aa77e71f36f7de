import QtQuick
import QtQuick.Controls
import Norl

// The settings window; the shell places the settings root inside.
ApplicationWindow {
    id: window
    objectName: "settings"
    title: "Norl Settings"
    // Exactly 900 wide; at least 640 high and as tall as the owner likes.
    width: 900
    height: 640
    minimumWidth: 900
    maximumWidth: 900
    minimumHeight: 640
    color: T.window

    signal quitRequested()

    ToolTipStyle {}

    // The main window's menu holds the program's quit; this window has no menu, so it keeps the
    // same key, and the key that closes a window.
    Shortcut {
        sequence: "Ctrl+Q"
        onActivated: window.quitRequested()
    }
    Shortcut {
        sequences: [StandardKey.Close] // qmllint disable unqualified
        onActivated: window.close()
    }
}
