import QtQuick
import Norl

// The Calendar place: one paper card with the header and the grid or list of the current mode,
// the event panel beside the selected event, and the new-event sheet while a start is proposed.
// Everything it shows follows from the view state's calendar fields and the application state.
Item {
    id: root
    required property AppEnvironment env

    CalendarScreen {
        id: screen
        env: root.env
    }
    SelectedEventAnchor {
        id: anchorSink
        target: content
    }

    Surface {
        id: card
        kind: "paper"
        radius: 18
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.rightMargin: 8
        anchors.bottomMargin: 8

        Item {
            id: content
            objectName: "calendarContent"
            anchors.fill: parent
            readonly property EventPanel loadedPanel: panel.item as EventPanel
            readonly property bool showPanel: anchorSink.present && loadedPanel !== null
                                              && loadedPanel.available
                                              && root.env.ui.selectedEventId !== ""
            readonly property point panelAt: screen.panelPosition(anchorSink.rect, width, height)
            readonly property CalendarScreen calendarScreen: screen
            readonly property SelectedEventAnchor blockAnchor: anchorSink
            readonly property EventMenu menu: eventMenu

            CalendarHeader {
                id: header
                width: parent.width
                screen: screen
            }
            WeekGrid {
                id: grid
                objectName: "weekGrid"
                visible: screen.mode !== "list"
                anchors.top: header.bottom
                anchors.bottom: parent.bottom
                width: parent.width
                env: root.env
                screen: screen
                anchorSink: anchorSink
                eventMenu: eventMenu
            }
            // Made the first time the list mode shows and kept from then on (with its scroll
            // position), so the week's first frame does not wait for it.
            readonly property bool listShown: screen.mode === "list"
            onListShownChanged: if (listShown) list.active = true
            Loader {
                id: list
                objectName: "eventList"
                active: content.listShown
                visible: content.listShown
                anchors.top: header.bottom
                anchors.bottom: parent.bottom
                width: parent.width
                sourceComponent: EventList {
                    // Through the card: the list's own properties bear the ids' names.
                    env: root.env // qmllint disable unqualified
                    screen: content.calendarScreen // qmllint disable unqualified
                    anchorSink: content.blockAnchor // qmllint disable unqualified
                    eventMenu: content.menu // qmllint disable unqualified
                }
            }
            // While the panel shows, a click anywhere else only closes it.
            MouseArea {
                objectName: "panelDismiss"
                anchors.fill: parent
                visible: content.showPanel
                acceptedButtons: Qt.AllButtons
                onClicked: screen.clearSelection()
                onWheel: wheel => wheel.accepted = false
            }
            // Made while an event is selected, so the card's first frame does not wait for it.
            Loader {
                id: panel
                objectName: "eventPanel"
                active: root.env.ui.selectedEventId !== ""
                visible: content.showPanel
                x: content.panelAt.x
                y: content.panelAt.y
                width: screen.panelWidth
                sourceComponent: EventPanel {
                    env: root.env // qmllint disable unqualified
                    eventId: root.env.ui.selectedEventId // qmllint disable unqualified
                }
            }
            // Opened while an event of the grid or the list had the keyboard, or while no control
            // had it (the event was opened from another place), the panel takes it: Tab goes round
            // the panel's own controls rather than on to the events beneath it, and closing the
            // panel gives the keyboard back to the event it was opened from, or to the event's own
            // block or row.
            FocusTrap {
                id: panelTrap
                scope: panel
                behind: content
                active: content.showPanel && panelTrap.returnFocusTo !== null
            }
            // The event whose block or row gets the keyboard back when the panel closes; empty
            // when it goes back to another control.
            property string keyboardEvent: ""
            onShowPanelChanged: {
                const now = panel.Window.activeFocusItem;
                if (!showPanel) {
                    // Found again now: Shift+Tab out of the panel passes the grid's keyboard place
                    // on to another block, and the list makes its rows again when events change.
                    const back = keyboardEvent !== "" ? eventsPlace(keyboardEvent) : null;
                    if (back)
                        panelTrap.returnFocusTo = back;
                    keyboardEvent = "";
                    panelTrap.release(Qt.ShortcutFocusReason);
                } else if (!T.snapshotMode && !(now && panelTrap.inside(now))) {
                    const id = root.env.ui.selectedEventId;
                    const place = eventsPlace(id);
                    const onEvent = now && now.visible && panelTrap.within(now, content)
                                  && now !== content;
                    // No control the owner chose: the place left behind took its keyboard with it.
                    const onNothing = !now || !now.visible || !now.activeFocusOnTab
                                    || panelTrap.within(content, now);
                    if (onEvent) {
                        keyboardEvent = now === place ? id : "";
                        panelTrap.take(now);
                    } else if (onNothing) {
                        keyboardEvent = id;
                        panelTrap.take(place ?? content);
                    }
                }
            }
            // Where the keyboard goes in the Calendar when no control of it has it: the week's
            // keyboard place or the list's first row, else "Today".
            function keyboardEntry(): Item {
                const events = screen.mode === "list"
                        ? (list.item ? (list.item as EventList).firstRow() : null)
                        : grid.keyboardEntry();
                return events ?? header.todayControl;
            }
            // Where an event shows: its first block in the grid, or its row in the list.
            function eventsPlace(id: string): Item {
                if (screen.mode === "list")
                    return list.item ? (list.item as EventList).keyboardPlaceOf(id) : null;
                return grid.keyboardPlaceOf(id);
            }
        }
    }

    EventMenu {
        id: eventMenu
        screen: screen
    }
    // The sheet is made the first time a start is proposed and kept from then on, so the card's
    // first frame does not wait for it.
    readonly property bool sheetWanted: !isNaN(root.env.ui.newEventStart.getTime())
    onSheetWantedChanged: if (sheetWanted) sheet.active = true
    Loader {
        id: sheet
        active: root.sheetWanted
        sourceComponent: NewEventSheet {
            parent: root // qmllint disable unqualified
            env: root.env // qmllint disable unqualified
            screen: screen // qmllint disable unqualified
            // Opening, replacing and closing follow the proposed start both ways.
            readonly property date proposed: root.env.ui.newEventStart // qmllint disable unqualified
            readonly property bool wanted: !isNaN(proposed.getTime())
            onWantedChanged: sync()
            onProposedChanged: sync()
            Component.onCompleted: sync()
            function sync() {
                if (wanted) {
                    start = proposed;
                    if (opened)
                        reset();
                    else
                        open();
                } else if (opened || visible) {
                    close();
                }
            }
            onClosed: {
                root.env.ui.newEventStart = new Date(NaN); // qmllint disable unqualified
                root.keyboardAfterSheet(); // qmllint disable unqualified
            }
        }
    }
    // Shown with the keyboard adrift: on the events shown, else on the header's Today, so the
    // reader hears a control of the Calendar and the keys go on from there.
    function takeKeyboardOnShow() {
        const to = content.keyboardEntry();
        if (to)
            to.forceActiveFocus(Qt.OtherFocusReason);
    }
    // Closed by Escape or by adding the event, the sheet leaves the keyboard, with its ring, on the
    // Calendar control it was opened from; opened by a shortcut while no control of the Calendar had
    // the keyboard, on the Calendar's own entry.
    function keyboardAfterSheet() {
        if (T.snapshotMode || !root.visible)
            return;
        const now = root.Window.activeFocusItem;
        let inside = false;
        for (let at = now; at && !inside; at = at.parent)
            inside = at === content;
        const kept = inside && now !== content && now.visible && now.activeFocusOnTab;
        const to = kept ? now : content.keyboardEntry();
        if (!to)
            return;
        // Given back by the closing popup the control has the keyboard but shows no ring: taken
        // again as by a shortcut, it shows one (and the week stays on the block it stood on).
        if (kept)
            content.forceActiveFocus();
        to.forceActiveFocus(Qt.ShortcutFocusReason);
    }
}
