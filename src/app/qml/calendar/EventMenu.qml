import QtQuick
import Norl

// The context menu of an event block or list row, one for the whole Calendar place: it hands the
// event to the owner's agent program and, when the event has a link, joins it.
NorlMenu {
    id: root
    required property CalendarScreen screen
    property string eventId
    property bool hasJoin: false
    property bool offersJoin: true

    // Opens at the pointer for one event.
    function openFor(id, join, joinItem) {
        eventId = id;
        hasJoin = join;
        offersJoin = joinItem;
        popup();
    }

    NorlMenuItem {
        text: root.screen.handOffLabel
        onTriggered: root.screen.handOff(root.eventId)
    }
    NorlMenuItem {
        text: "Join"
        visible: root.offersJoin && root.hasJoin
        height: visible ? implicitHeight : 0
        onTriggered: root.screen.join(root.eventId)
    }
}
