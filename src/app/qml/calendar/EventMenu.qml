pragma ComponentBehavior: Bound

import QtQuick
import Norl

// The context menu of an event block or list row, one for the whole Calendar place: it hands the
// event to the owner's agent program and, when the event has a link, joins it. The menu itself
// is made the first time it opens, so the card's first frame does not wait for it.
Item {
    id: root
    required property CalendarScreen screen
    property string eventId
    property bool hasJoin: false
    property bool offersJoin: true
    // The menu once made; null before it first opens.
    property NorlMenu menu: null
    readonly property bool opened: menu !== null && menu.opened

    // Opens at the pointer for one event.
    function openFor(id, join, joinItem) {
        eventId = id;
        hasJoin = join;
        offersJoin = joinItem;
        if (menu === null)
            menu = made.createObject(root) as NorlMenu;
        menu.popup();
    }

    Component {
        id: made
        NorlMenu {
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
    }
}
