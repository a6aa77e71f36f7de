import QtQuick
import Norl

// A sheet over a settings page or the first run: a dimmed backdrop and the sheet's raised panel in
// the middle. Escape or a click on the backdrop asks to close it. While open it owns the keyboard:
// focus goes into it, Tab and Shift+Tab go round its own controls, no key reaches the page beneath
// (a Space there would act on a control the owner cannot see), and on closing focus goes back to
// where it was.
FocusScope {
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

    FocusTrap {
        id: trap
        scope: root
        active: root.open
    }
    onOpenChanged: {
        if (root.open)
            trap.take(root.Window.activeFocusItem);
        else
            trap.release(Qt.OtherFocusReason);
    }
    // Keys the sheet's controls leave go no further than the sheet.
    Keys.onPressed: event => event.accepted = true
}
