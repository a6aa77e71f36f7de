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
    // Where the keyboard was when the sheet opened.
    property Item returnFocusTo: null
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
    // Into the sheet, unless what it shows has already taken the keyboard (a field that asks for it).
    function enter() {
        if (root.open && !trap.inside(root.Window.activeFocusItem))
            trap.enterAt(false);
    }
    // After what the sheet shows has been made for this showing.
    Timer {
        id: entering
        interval: 0
        onTriggered: root.enter()
    }
    onOpenChanged: {
        if (root.open) {
            root.returnFocusTo = root.Window.activeFocusItem;
            entering.restart();
        } else {
            const back = root.returnFocusTo;
            root.returnFocusTo = null;
            if (back && back.visible && trap.inside(root.Window.activeFocusItem))
                back.forceActiveFocus();
        }
    }
    // Keys the sheet's controls leave go no further than the sheet.
    Keys.onPressed: event => event.accepted = true
}
