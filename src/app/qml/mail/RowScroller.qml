import QtQuick

// Brings a row of a list into view by the least distance. A row already made (on screen or just
// beside it) is reached by an ease-out of 0.15 s; a far one the list has not made yet is jumped
// to, since the list only knows its place once it is made. A list out of sight jumps too: nobody
// sees it move, and moving it frame by frame would redo its layout in every frame for nothing.
QtObject {
    id: root
    required property ListView list
    readonly property NumberAnimation motion: NumberAnimation {
        target: root.list
        property: "contentY"
        duration: 150
        easing.type: Easing.OutQuad
    }

    function reveal(row: int) {
        if (row < 0 || row >= list.count)
            return;
        motion.stop();
        const item = list.itemAtIndex(row);
        if (!item || !list.visible) {
            list.positionViewAtIndex(row, ListView.Contain);
            return;
        }
        const top = item.y;
        const bottom = item.y + item.height;
        let to = list.contentY;
        if (top < list.contentY)
            to = top;
        else if (bottom > list.contentY + list.height)
            to = bottom - list.height;
        else
            return;
        motion.from = list.contentY;
        motion.to = to;
        motion.start();
    }
}
