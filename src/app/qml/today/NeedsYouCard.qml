import QtQuick
import QtQuick.Templates as Tpl
import Norl

// What waits on the owner: conversations and open Today items, newest first, five at a time.
Item {
    id: root
    required property TodayState today
    implicitHeight: column.implicitHeight
    height: implicitHeight

    // The rows' ids top to bottom as last laid out: while the rows change, the places they
    // held before the change.
    property var order: []
    function noteOrder() {
        const ids = [];
        for (let i = 0; i < rows.count; ++i) {
            const item = rows.itemAt(i);
            if (item)
                ids.push(item.row.id);
        }
        root.order = ids;
    }
    Connections {
        target: root.today.shownRows
        function onRowsMoved() {
            orderLater.restart();
        }
    }
    Timer {
        id: orderLater
        interval: 0
        onTriggered: root.noteOrder()
    }
    // What the row with the keyboard left behind, handed on once the rows have changed.
    property var leaving: null
    Timer {
        id: handOn
        interval: 0
        onTriggered: {
            const left = root.leaving;
            root.leaving = null;
            if (left)
                root.keepKeyboard(left.index, left.below, left.above, left.selected);
        }
    }
    // Where the keyboard goes when Today shows: the selected row, else the first.
    function keyboardEntry(): Item {
        for (let i = 0; i < rows.count; ++i) {
            const item = rows.itemAt(i);
            if (item && item.selected)
                return item;
        }
        return rows.count > 0 ? rows.itemAt(0) : null;
    }
    function keepKeyboard(index, belowId, aboveId, selected) {
        let below = null;
        let above = null;
        for (let i = 0; i < rows.count; ++i) {
            const item = rows.itemAt(i);
            if (item && item.row.id === belowId)
                below = item;
            if (item && item.row.id === aboveId)
                above = item;
        }
        const next = below ? below : above ? above
                   : rows.count > 0 ? rows.itemAt(Math.min(index, rows.count - 1)) : null;
        if (!next)
            return;
        if (selected && App.ui)
            App.ui.todaySelection = next.row.id;
        next.forceActiveFocus(Qt.OtherFocusReason);
    }

    Surface {
        anchors.fill: parent
        kind: "card"
        radius: 20
    }
    Column {
        id: column
        width: parent.width
        Row {
            x: 20
            topPadding: 16
            bottomPadding: 8
            spacing: 8
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "Your turn"
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.bodyS
                color: T.textPrimary
            }
            TabularText {
                anchors.verticalCenter: parent.verticalCenter
                text: String(root.today.rowCount)
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.caption
                color: T.textTertiary
            }
        }
        Column {
            x: 8
            width: parent.width - 16
            spacing: 2
            Repeater {
                id: rows
                // Rows kept by their ids: the one with the keyboard stays as others come and go.
                model: root.today.shownRows
                onItemAdded: function (index, item) {
                    item.today = root.today;
                    item.width = Qt.binding(() => root.width - 16);
                    orderLater.restart();
                }
                // The row with the keyboard left the card (done, or pushed off by rows above it):
                // the keyboard, and the selection when it was there, go to its neighbour as the
                // rows stood before (the row below, else the one above), so a screen reader
                // hears where they are now.
                onItemRemoved: function (index, item) {
                    if (item.activeFocus) {
                        const at = root.order.indexOf(item.row.id);
                        root.leaving = { index: at < 0 ? index : at,
                                         below: at < 0 ? "" : root.order[at + 1] ?? "",
                                         above: at > 0 ? root.order[at - 1] : "",
                                         selected: item.selected };
                        handOn.restart();
                    }
                    orderLater.restart();
                }
                delegate: NeedsRow {
                    required property var fields
                    row: fields
                }
            }
        }
        Tpl.Button {
            id: fold
            objectName: "foldButton"
            visible: root.today.rowCount >= 6
            x: 20
            topPadding: 6
            implicitWidth: foldRow.implicitWidth
            implicitHeight: foldRow.implicitHeight + 6
            // A click leaves the keyboard where it was.
            focusPolicy: Qt.TabFocus
            // From the keys, the keyboard goes on to the first row it brings, so Tab and a reader
            // go through the new rows in the order they stand, and on to it again below them.
            onClicked: {
                const first = rows.count;
                const keys = fold.activeFocus;
                root.today.toggleExpanded();
                if (keys && rows.count > first && rows.itemAt(first))
                    rows.itemAt(first).forceActiveFocus(Qt.TabFocusReason);
                else if (keys)
                    // Folded, the keyboard stays on the button: its new name is told, since a
                    // reader keeps the name it first heard.
                    ReaderFocus.announce(root.today.foldText);
            }
            Accessible.name: root.today.foldText
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            // The ring keeps clear of the label.
            leftInset: -6
            rightInset: -6
            background: Item {
                FocusRing {
                    shown: fold.visualFocus
                    controlRadius: 4
                }
            }
            contentItem: Item {}
            Row {
                    id: foldRow
                    anchors.bottom: parent.bottom
                    spacing: 5
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.today.foldText
                        font: T.caption
                        color: T.textSecondary
                    }
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: App.ui && App.ui.todayExpanded ? "chevron.up" : "chevron.down"
                        size: 10
                        color: T.textSecondary
                    }
            }
        }
        Item {
            width: 1
            height: 14
        }
    }
}
