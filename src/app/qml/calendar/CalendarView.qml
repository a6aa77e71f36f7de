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
            readonly property bool showPanel: anchorSink.present && panel.available
                                              && root.env.ui.selectedEventId !== ""
            readonly property point panelAt: screen.panelPosition(anchorSink.rect, width, height)

            CalendarHeader {
                id: header
                width: parent.width
                screen: screen
            }
            WeekGrid {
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
            EventList {
                objectName: "eventList"
                visible: screen.mode === "list"
                anchors.top: header.bottom
                anchors.bottom: parent.bottom
                width: parent.width
                env: root.env
                screen: screen
                anchorSink: anchorSink
                eventMenu: eventMenu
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
            EventPanel {
                id: panel
                objectName: "eventPanel"
                visible: content.showPanel
                x: content.panelAt.x
                y: content.panelAt.y
                width: screen.panelWidth
                env: root.env
                eventId: root.env.ui.selectedEventId
            }
        }
    }

    EventMenu {
        id: eventMenu
        screen: screen
    }
    NewEventSheet {
        id: sheet
        env: root.env
        screen: screen
        // Opening, replacing and closing follow the proposed start both ways.
        readonly property date proposed: root.env.ui.newEventStart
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
        onClosed: root.env.ui.newEventStart = new Date(NaN)
    }
}
