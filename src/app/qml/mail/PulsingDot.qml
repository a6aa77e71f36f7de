import QtQuick
import Norl

// The dot of a step still at work: it fades between full and 0.35 and back, and stands still in
// snapshots and when the desktop asks for less motion.
Rectangle {
    id: root
    property bool reduceMotion: T.snapshotMode || T.reduceMotion
    width: 7
    height: 7
    radius: 3.5
    color: T.agent

    SequentialAnimation on opacity {
        running: !root.reduceMotion
        loops: Animation.Infinite
        NumberAnimation {
            from: 1.0
            to: 0.35
            duration: 800
            easing.type: Easing.InOutQuad
        }
        NumberAnimation {
            from: 0.35
            to: 1.0
            duration: 800
            easing.type: Easing.InOutQuad
        }
    }
}
