import QtQuick
import Norl

// Says what ReaderFocus.announce() is given to a listening screen reader: a notification that
// shows for a moment with the text as its name, which a reader speaks as it appears. Nothing is
// drawn. It comes up a moment after the change, once the burst of events the change itself sends
// is through: a reader too busy with a burst drops what comes in it.
Item {
    id: root
    property string said
    property string next
    width: 1
    height: 1
    opacity: 0
    visible: false
    Accessible.role: Accessible.Notification
    Accessible.name: said
    Connections {
        target: ReaderFocus
        function onAnnounced(text) {
            root.next = text;
            show.restart();
        }
    }
    Timer {
        id: show
        interval: 600
        onTriggered: {
            root.visible = false;
            root.said = root.next;
            root.visible = true;
            hide.restart();
        }
    }
    Timer {
        id: hide
        interval: 1500
        onTriggered: root.visible = false
    }
}
