import QtQuick
import Norl

// A sheet over a settings page or the first run: a dimmed backdrop and the sheet's raised panel in
// the middle. Escape or a click on the backdrop asks to close it.
Item {
    id: root
    property bool open: false
    property real panelWidth: 480
    property real inset: 20
    default property alias content: body.data
    signal dismissed()

    anchors.fill: parent
    visible: open
    z: 50

    Rectangle {
        anchors.fill: parent
        color: T.scrim
        TapHandler {
            onTapped: root.dismissed()
        }
    }
    Surface {
        kind: "raised"
        radius: 16
        anchors.centerIn: parent
        width: root.panelWidth
        height: body.childrenRect.height + 2 * root.inset
        Item {
            id: body
            x: root.inset
            y: root.inset
            width: root.panelWidth - 2 * root.inset
            height: childrenRect.height
        }
    }
    Shortcut {
        sequence: "Escape"
        enabled: root.open
        onActivated: root.dismissed()
    }
}
