import QtQuick
import Norl

// Says what ReaderFocus.announce() is given to a listening screen reader: a notification that
// shows for a moment with the text as its name, which a reader speaks as it appears. Nothing is
// drawn. It comes up once the burst of events the change itself sends is through (a place's
// list and reading pane appearing can take a while on a busy machine): a reader too busy with a
// burst drops what comes in it or right behind it. A change that never quiets down is announced
// after a few seconds all the same.
Item {
    id: root
    property string said
    property string next
    // How long the program has been waiting to say `next`.
    property int waited: 0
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
            root.waited = 0;
            show.restart();
        }
    }
    Timer {
        id: show
        interval: 100
        repeat: true
        onTriggered: {
            root.waited += interval;
            if (ReaderFocus.quietFor() < 300 && root.waited < 3000)
                return;
            stop();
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
