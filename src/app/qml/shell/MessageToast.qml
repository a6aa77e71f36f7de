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
        width: Math.min(implicitWidth, root.width - 32)
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 22
        opacity: shell.plainToast ? 1 : 0
        visible: opacity > 0
        transform: Translate {
            y: shell.plainToast ? 0 : 24
            Behavior on y {
                enabled: !T.snapshotMode && !T.reduceMotion
                NumberAnimation { duration: 200; easing.type: Easing.OutCubic }
            }
        }
        Behavior on opacity {
            enabled: !T.snapshotMode && !T.reduceMotion
            NumberAnimation { duration: 200; easing.type: Easing.OutCubic }
        }
        text: shell.transientText
        MouseArea {
            anchors.fill: parent
            z: -1
        }
    }
}
