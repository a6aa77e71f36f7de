import QtQuick

// Keeps the keyboard inside `scope` while `active`: Tab and Shift+Tab past either end of its
// controls come round to its other end, and anything else that takes the keyboard out gives it
// back (with `behind` set, only to what lies in it: a panel over a page lets a sheet or a bar over
// the whole window have the keyboard). `take` brings the keyboard in from where it was, `release`
// gives it back there; `enterAt` puts it on the scope's first or last control.
QtObject {
    id: trap
    required property Item scope
    property bool active: false
    property Item behind: null
    // The last control of the scope that had the keyboard.
    property Item lastInside: null
    // Where the keyboard was when it was taken.
    property Item returnFocusTo: null

    onActiveChanged: if (!active) lastInside = null

    // Takes the keyboard from `from` once what the scope shows has been made, unless something in
    // it has taken the keyboard by then (a field that asks for it).
    function take(from: Item) {
        trap.returnFocusTo = from;
        trap.entering.restart();
    }
    // Gives the keyboard back where it was taken from, unless it has gone on somewhere of the
    // owner's choosing meanwhile.
    function release(reason: int) {
        const back = trap.returnFocusTo;
        const now = trap.scope.Window.activeFocusItem;
        trap.returnFocusTo = null;
        // Not when the keyboard has gone on to a control; an item holding the scope is none.
        if (back && back.visible && (!now || trap.inside(now) || trap.within(trap.scope, now)))
            back.forceActiveFocus(reason);
    }
    readonly property Timer entering: Timer {
        interval: 0
        onTriggered: {
            if (trap.active && !trap.inside(trap.scope.Window.activeFocusItem))
                trap.enterAt(false);
        }
    }

    function within(item: Item, holder: Item): bool {
        for (let i = item; i; i = i.parent) {
            if (i === holder)
                return true;
        }
        return false;
    }
    function inside(item: Item): bool {
        return trap.within(item, trap.scope);
    }
    // The scope's own controls that take the keyboard, in Tab order.
    function stops(): list<Item> {
        const out = [];
        let item = trap.scope;
        for (let n = 0; n < 2000; ++n) {
            item = item.nextItemInFocusChain(true);
            if (!item || (out.length > 0 && item === out[0]))
                break;
            // A fence at the scope's ends only passes the keyboard round.
            if (item !== trap.scope && trap.inside(item) && item.visible && item.enabled && item.focusFence !== true)
                out.push(item);
        }
        return out;
    }
    // Into the scope at one end, or the scope itself when it has no control.
    function enterAt(last: bool) {
        const all = trap.stops();
        if (all.length === 0)
            trap.scope.forceActiveFocus();
        else
            all[last ? all.length - 1 : 0].forceActiveFocus(last ? Qt.BacktabFocusReason : Qt.TabFocusReason);
    }

    readonly property Connections watcher: Connections {
        target: trap.scope.Window.window
        enabled: trap.active
        function onActiveFocusItemChanged() {
            const item = trap.scope.Window.activeFocusItem;
            if (!item)
                return;
            if (trap.inside(item)) {
                trap.lastInside = item;
                return;
            }
            // Which way it left is known only now; the focus is set back once the move that took
            // it out has finished (a focus set while it is under way is overridden by it).
            const from = trap.lastInside;
            const back = from !== null && from.nextItemInFocusChain(false) === item;
            const tabbed = back || (from !== null && from.nextItemInFocusChain(true) === item);
            if (trap.behind && !tabbed && !trap.within(item, trap.behind))
                return;
            trap.pullBack.toLast = back;
            trap.pullBack.restart();
        }
    }
    readonly property Timer pullBack: Timer {
        property bool toLast: false
        interval: 0
        onTriggered: {
            if (trap.active && !trap.inside(trap.scope.Window.activeFocusItem))
                trap.enterAt(toLast);
        }
    }
}
