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

    // A control inside that takes the keyboard comes into sight (Tab reaches controls below the
    // fold, as at a large scale): the least scroll that shows it whole, with the focus ring drawn
    // around it.
    property bool followsKeyboard: true
    Connections {
        target: root.Window.window
        enabled: root.followsKeyboard && !T.snapshotMode
        function onActiveFocusItemChanged() {
            reveal.restart();
        }
    }
    Timer {
        id: reveal
        interval: 0
        onTriggered: root.revealFocus()
    }
    function revealFocus() {
        const item = root.Window.activeFocusItem;
        let inside = false;
        for (let i = item; i && !inside; i = i.parent)
            inside = i === root.contentItem;
        if (!inside)
            return;
        // The ring's reach outside the control, at the widest (more contrast).
        const ring = 6;
        const box = item.mapToItem(root.contentItem, 0, -ring, item.width, item.height + 2 * ring);
        const top = root.originY;
        const bottom = Math.max(top, top + root.contentHeight - root.height);
        if (box.y < root.contentY)
            root.contentY = Math.max(top, box.y);
        else if (box.y + box.height > root.contentY + root.height)
            root.contentY = Math.min(bottom, box.y + box.height - root.height);
    }
}
