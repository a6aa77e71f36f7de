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
    // The least room kept between the panel and the window's edges.
    property real margin: 16
    default property alias content: body.data
    signal dismissed()

    anchors.fill: parent
    visible: open
    z: 50

    // Tab from the sheet's last control, or Shift+Tab from its first, lands here rather than on a
    // control of the page beneath, which a screen reader would name before the trap brought the
    // keyboard back; a fence has no name for it to read and hands the keyboard on round the sheet.
    component Fence: Item {
        id: fence
        readonly property bool focusFence: true
        signal reached()
        width: 1
        height: 1
        onActiveFocusChanged: if (activeFocus) handOn.restart()
        readonly property Timer handOn: Timer {
            interval: 0
            onTriggered: fence.reached()
        }
    }
    Fence {
        activeFocusOnTab: root.open
        onReached: trap.enterAt(true)
    }

    Rectangle {
        anchors.fill: parent
        color: T.scrim
        TapHandler {
            onTapped: root.dismissed()
        }
    }
    // Taller than the window (a small screen at a large scale), the panel keeps a margin and its
    // content scrolls, following the keyboard, so its title and its last buttons can be reached.
    Surface {
        kind: "raised"
        radius: 16
        anchors.centerIn: parent
        width: root.panelWidth
        height: Math.min(body.childrenRect.height + 2 * root.inset, Math.max(0, root.height - 2 * root.margin))
        NScroll {
            objectName: "sheetScroll"
            anchors.fill: parent
            contentHeight: body.height + 2 * root.inset
            Item {
                id: body
                x: root.inset
                y: root.inset
                width: root.panelWidth - 2 * root.inset
                height: childrenRect.height
            }
        }
    }
    Fence {
        activeFocusOnTab: root.open
        onReached: trap.enterAt(false)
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
