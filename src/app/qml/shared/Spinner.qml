import QtQuick
import Norl

// A small spinning progress mark without text, in the tertiary text colour of either scheme;
// still in snapshot mode.
Item {
    id: root
    property real size: 16
    implicitWidth: size
    implicitHeight: size
    Repeater {
        model: 8
        delegate: Rectangle {
            required property int index
            readonly property real dot: root.size * 0.16 // qmllint disable unqualified
            x: root.size / 2 + root.size * 0.34 * Math.cos(index * Math.PI / 4) - dot / 2 // qmllint disable unqualified
            y: root.size / 2 + root.size * 0.34 * Math.sin(index * Math.PI / 4) - dot / 2 // qmllint disable unqualified
            width: dot
            height: dot
            radius: dot / 2
            color: T.textTertiary
            opacity: 0.25 + 0.75 * index / 7
        }
    }
    RotationAnimator on rotation {
        running: root.visible && !T.snapshotMode
        from: 0
        to: 360
        duration: 1000
        loops: Animation.Infinite
    }
}
