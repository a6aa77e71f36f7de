import QtQuick
import Norl

// Wheel turns on a scroll view as a desktop list takes them: a notch of a mouse wheel moves the
// view a fixed distance at once, drawn in one frame, where the view's own flick would glide on
// for twenty frames and redraw the view in each; a touchpad's pixel deltas move it by as many
// pixels, so it follows the fingers. It lies under the view's content (inside the content item,
// below its items, where the view shows), so an item there that takes the wheel itself, such as
// a mail body that scrolls inside, still gets it first.
MouseArea {
    id: root
    required property Flickable view
    // One notch moves the system's lines a notch (three unless the desktop says otherwise),
    // each this high.
    property real line: 20

    parent: view.contentItem
    z: -1
    x: view.contentX
    y: view.contentY
    width: view.width
    height: view.height
    enabled: !T.snapshotMode
    acceptedButtons: Qt.NoButton
    onWheel: wheel => {
        if (wheel.angleDelta.y === 0 && wheel.pixelDelta.y === 0) {
            // Sideways only: not this view's.
            wheel.accepted = false;
            return;
        }
        root.scroll(wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y
                                             : wheel.angleDelta.y / 120 * Qt.styleHints.wheelScrollLines * root.line);
    }

    // Moves the content by `delta` (positive: towards its top), kept within its ends.
    function scroll(delta: real) {
        const top = view.originY - view.topMargin;
        const bottom = Math.max(top, view.originY + view.contentHeight + view.bottomMargin - view.height);
        view.cancelFlick();
        view.contentY = Math.max(top, Math.min(bottom, view.contentY - delta));
    }
}
