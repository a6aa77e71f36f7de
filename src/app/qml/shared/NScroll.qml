import QtQuick
import QtQuick.Controls
import Norl

// The scroll view of lists and pages. In snapshot mode nothing scrolls: the content sits at the
// top and what does not fit is cut off.
Flickable {
    id: root
    clip: true
    contentWidth: width
    interactive: !T.snapshotMode
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {
        visible: !T.snapshotMode
        policy: ScrollBar.AsNeeded
        // The bar never takes the keyboard (the view scrolls by keys); a reader should not offer it.
        Accessible.focusable: false
    }
    WheelScroll {
        view: root
    }
}
