import QtQuick
import Norl

// The screen of one place (Today, Mail, Calendar): made the first time the owner goes there and
// kept from then on, hidden while another place shows. Going back shows it as it was left, kept
// up to date meanwhile by the same row changes that move it in sight, rather than making its
// views anew, which took the window's thread hundreds of milliseconds on a small machine.
// Hidden, it takes no keys and holds no keyboard; shown again, the keyboard goes back to the
// control the owner left there, so Tab and a screen reader go on from where they were.
Loader {
    id: root
    required property string place
    readonly property bool shown: App.ui !== null && App.ui.place === place
    // Made once shown, never unmade.
    property bool made: false
    // The control of this place that last had the keyboard.
    property Item keyboardLeft: null
    // The place's screen, of whichever type: only some say where the keyboard goes when shown.
    readonly property var placeScreen: item

    active: shown || made
    visible: shown
    // A hidden item keeps the keyboard in Qt; a disabled one gives it up.
    enabled: shown
    onShownChanged: {
        if (!shown)
            return;
        made = true;
        // After the switch has settled, so the place just hidden has let the keyboard go.
        giveBackSoon.restart();
    }
    Timer {
        id: giveBackSoon
        interval: 0
        onTriggered: root.giveBackKeyboard()
    }
    // The place the window opens on is given the keyboard as a place switched to is.
    Component.onCompleted: {
        if (!shown)
            return;
        made = true;
        giveBackSoon.restart();
    }

    function holds(item) {
        for (let at = item; at; at = at.parent)
            if (at === root)
                return true;
        return false;
    }
    // Once the place shows: a keyboard left on nothing, on the place just hidden or on a container
    // goes back to the control the owner was on here, else where the place's screen puts it.
    function giveBackKeyboard() {
        if (!shown || T.snapshotMode || !root.item)
            return;
        const now = root.Window.activeFocusItem;
        // A control keeps it, and so does a field the owner types in, even one still coming into
        // sight (the command bar opened at once).
        const typing = (now as TextInput) !== null || (now as TextEdit) !== null;
        if (now && now.enabled && (typing || now.visible && now.activeFocusOnTab))
            return;
        const back = keyboardLeft;
        if (back && back.visible && back.enabled && holds(back)) {
            back.forceActiveFocus(Qt.OtherFocusReason);
            return;
        }
        if (typeof root.placeScreen.takeKeyboardOnShow === "function")
            root.placeScreen.takeKeyboardOnShow();
    }
    Connections {
        target: root.Window.window
        enabled: root.shown
        function onActiveFocusItemChanged() {
            const now = root.Window.activeFocusItem;
            if (now && now.activeFocusOnTab && now.visible && root.holds(now))
                root.keyboardLeft = now;
        }
    }
}
