import QtQuick
import Norl

// The toast of the settings window and the first run: only a toast without an undo target, at
// the bottom of its area, with an information symbol.
Item {
    id: root
    property UIState ui
    readonly property bool shown: ui !== null && ui.hasToast && !ui.toastHasUndo

    Surface {
        kind: "raised"
        radius: 14
        visible: root.shown
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 18
        width: Math.min(root.width - 40, line.implicitWidth + 28)
        height: 36
        Row {
            id: line
            anchors.centerIn: parent
            spacing: 8
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "info.circle"
                size: 13
                color: T.textSecondary
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.ui ? root.ui.toastText : ""
                font: T.body
                color: T.textPrimary
            }
        }
    }
}
