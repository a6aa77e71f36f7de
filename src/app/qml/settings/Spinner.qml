import QtQuick
import Norl

// A small spinning progress mark without text; still in snapshot mode.
Item {
    id: root
    implicitWidth: 16
    implicitHeight: 16
    Repeater {
        model: 8
        delegate: Rectangle {
            required property int index
            x: 7 + 5.5 * Math.cos(index * Math.PI / 4) - 1.25
            y: 7 + 5.5 * Math.sin(index * Math.PI / 4) - 1.25
            width: 2.5
            height: 2.5
            radius: 1.25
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
