import QtQuick
import Norl

// The plain toast of the settings window and the first run; toasts that can be undone show only
// in the main window.
Item {
    id: root
    ShellState {
        id: shell
        env: App.env
    }

    ToastBody {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 22
        visible: shell.plainToast
        text: shell.transientText
        MouseArea {
            anchors.fill: parent
            z: -1
        }
    }
}
