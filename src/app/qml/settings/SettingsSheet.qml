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

    function inside(item: Item): bool {
        for (let i = item; i; i = i.parent) {
            if (i === root)
                return true;
        }
        return false;
    }
    // The sheet's own controls that take the keyboard, in Tab order.
    function stops(): list<Item> {
        const out = [];
        let item = root;
        for (let n = 0; n < 2000; ++n) {
            item = item.nextItemInFocusChain(true);
            if (!item || (out.length > 0 && item === out[0]))
                break;
            if (item !== root && root.inside(item) && item.visible && item.enabled)
                out.push(item);
        }
        return out;
    }
    // Into the sheet at one end, or the sheet itself when it has no control.
    function focusEnd(last: bool) {
        const all = root.stops();
        if (all.length === 0)
            root.forceActiveFocus();
        else
            all[last ? all.length - 1 : 0].forceActiveFocus(last ? Qt.BacktabFocusReason : Qt.TabFocusReason);
    }
    // Into the sheet, unless what it shows has already taken the keyboard (a field that asks for it).
    function enter() {
        if (root.open && !root.inside(root.Window.activeFocusItem))
            root.focusEnd(false);
    }
    // After what the sheet shows has been made for this showing.
    Timer {
        id: entering
        interval: 0
        onTriggered: root.enter()
    }
    // The last control of the sheet that had the keyboard.
    property Item lastInside: null
    onOpenChanged: {
        if (root.open) {
            root.returnFocusTo = root.Window.activeFocusItem;
            entering.restart();
        } else {
            const back = root.returnFocusTo;
            root.returnFocusTo = null;
            root.lastInside = null;
            if (back && back.visible && root.inside(root.Window.activeFocusItem))
                back.forceActiveFocus();
        }
    }
    // Keys the sheet's controls leave go no further than the sheet.
    Keys.onPressed: event => event.accepted = true
    // Tab past either end of the sheet (the controls move the keyboard along the window's own
    // chain) comes round to its other end; anything else that takes the keyboard out gives it back.
    Connections {
        target: root.Window.window
        enabled: root.open
        function onActiveFocusItemChanged() {
            const item = root.Window.activeFocusItem;
            if (!item)
                return;
            if (root.inside(item)) {
                root.lastInside = item;
                return;
            }
            // Which way it left is known only now; the focus is set back once the move that took it
            // out has finished (a focus set while it is under way is overridden by it).
            const from = root.lastInside;
            pullBack.toLast = from !== null && from.nextItemInFocusChain(false) === item;
            pullBack.restart();
        }
    }
    Timer {
        id: pullBack
        property bool toLast: false
        interval: 0
        onTriggered: {
            if (root.open && !root.inside(root.Window.activeFocusItem))
                root.focusEnd(pullBack.toLast);
        }
    }
}
