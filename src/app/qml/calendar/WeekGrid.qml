pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Controls
import QtQuick.Templates as Tpl
import Norl

// The time grid of the day and week modes: day headers, the all-day strip, hour lines and labels,
// today's column, the laid-out event blocks and the now line. A double click on empty grid space
// proposes a new event there; a single click closes the event panel.
Item {
    id: root
    required property AppEnvironment env
    required property CalendarScreen screen
    required property SelectedEventAnchor anchorSink
    required property EventMenu eventMenu

    readonly property real hourHeight: screen.hourHeight
    readonly property real gutter: screen.gutter
    readonly property int dayCount: Math.max(1, screen.days.length)
    // The width of the grid itself, inside its side padding.
    readonly property real gridWidth: width - 8 - 14
    readonly property real columnWidth: (gridWidth - gutter) / dayCount
    readonly property real bodyHeight: 24 * hourHeight + 8
    // The screen's lists as plain values, to be mapped into delegate models.
    readonly property var days: screen.days
    readonly property var allDay: screen.allDay
    readonly property var hourLabels: screen.hourLabels

    // Puts the keyboard's place among the blocks on the event's first block, without taking the
    // keyboard: where it goes back once the event's panel closes. Null when the event has no block.
    function keyboardPlaceOf(eventId: string): Item {
        const at = blocks.rowOf(eventId);
        if (at < 0)
            return null;
        blockFocus.row = at;
        blockFocus.blockId = eventId;
        return blockFocus;
    }

    // The keyboard's place among the blocks, at the block it last stood on; null while the range
    // shows no block.
    function keyboardEntry(): Item {
        return blockFocus.focusPolicy === Qt.TabFocus ? blockFocus : null;
    }

    Column {
        id: top
        x: 8
        width: root.gridWidth
        // Day headers.
        Row {
            width: parent.width
            height: 26
            Item { width: root.gutter; height: 1 }
            Repeater {
                // Each delegate gets its day and the grid, so it reads nothing outside itself.
                model: root.days.map(d => ({ day: d, grid: root }))
                delegate: Item {
                    id: cell
                    required property var modelData
                    width: modelData.grid.columnWidth
                    height: 26
                    Row {
                        x: 8
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Text {
                            textFormat: Text.PlainText
                            anchors.baseline: number.baseline
                            text: cell.modelData.day.weekday
                            Accessible.role: Accessible.StaticText
                            Accessible.name: T.spoken([text])
                            font: T.caption
                            color: cell.modelData.day.isToday ? T.accent : T.textSecondary
                        }
                        Text {
                            id: number
                            textFormat: Text.PlainText
                            text: cell.modelData.day.dayNumber
                            Accessible.role: Accessible.StaticText
                            Accessible.name: T.spoken([text])
                            font: T.bodyS
                            color: cell.modelData.day.isToday ? T.accent : T.textSecondary
                        }
                    }
                }
            }
        }
        // All-day strip.
        Row {
            visible: root.screen.hasAllDay
            width: parent.width
            bottomPadding: 4
            Text {
                textFormat: Text.PlainText
                width: root.gutter
                anchors.verticalCenter: parent.verticalCenter
                text: "all day"
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.caption
                color: T.textTertiary
            }
            Repeater {
                // No columns at all while the strip is hidden.
                model: root.screen.hasAllDay
                       ? root.allDay.map(chips => chips.map(c => ({ chip: c, grid: root }))) : []
                delegate: Column {
                    id: allDayCell
                    required property var modelData
                    width: modelData.length > 0 ? modelData[0].grid.columnWidth : 0
                    spacing: 2
                    leftPadding: 2
                    rightPadding: 2
                    Repeater {
                        model: allDayCell.modelData
                        delegate: Rectangle {
                            id: chip
                            required property var modelData
                            width: modelData.grid.columnWidth - 4
                            height: 18
                            radius: 4
                            color: modelData.chip.color === "personal" ? T.personalSoft
                                 : modelData.chip.color === "icloud" ? T.icloudSoft : T.workSoft
                            Text {
                                x: 6
                                width: parent.width - 12
                                anchors.verticalCenter: parent.verticalCenter
                                text: chip.modelData.chip.title
                                Accessible.role: Accessible.StaticText
                                Accessible.name: T.spoken([text])
                                textFormat: Text.PlainText
                                font: T.captionM
                                color: T.textPrimary
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                        }
                    }
                }
            }
        }
        HairlineDivider {}
    }

    // In normal mode the grid scrolls; in snapshot mode it does not move and shows 8:00 14 points
    // below its top, cut off where the area ends.
    NScroll {
        id: scroller
        objectName: "gridScroll"
        anchors.top: top.bottom
        anchors.bottom: parent.bottom
        x: 8
        width: root.gridWidth
        contentHeight: root.bodyHeight
        contentWidth: width

        function scrollToEight() {
            contentY = Math.max(0, Math.min(8 * root.hourHeight - 14, contentHeight - height));
        }
        // Once each time the grid comes on screen, not when its days change.
        function appeared() {
            if (!root.visible)
                return;
            if (T.snapshotMode)
                contentY = 8 * root.hourHeight - 14;
            else
                firstScroll.restart();
        }
        Component.onCompleted: appeared()
        // On the next turn of the event loop, once the scroll view has its size.
        Timer {
            id: firstScroll
            interval: 0
            onTriggered: scroller.scrollToEight()
        }
        Connections {
            target: root
            function onVisibleChanged() {
                scroller.appeared();
            }
        }

        Item {
            id: body
            objectName: "gridBody"
            width: root.gridWidth
            height: root.bodyHeight

            Rectangle {
                visible: root.dayCount > 1 && root.screen.todayIndex >= 0
                x: root.gutter + root.screen.todayIndex * root.columnWidth
                width: root.columnWidth
                height: 24 * root.hourHeight
                color: T.todayColumn
            }
            // The hour labels in the gutter, drawn by one item.
            HourLabelLayer {
                // Reaching past the body by a label's height, as the first label does.
                y: -20
                width: root.gutter
                height: body.height + 40
                firstLine: 20
                labels: root.hourLabels
                hourHeight: root.hourHeight
                labelRight: root.gutter - 8
                fontFamily: T.caption.family
                color: T.textTertiary
            }
            Repeater {
                model: root.hourLabels.map(() => root)
                delegate: Rectangle {
                    required property var modelData
                    required property int index
                    x: modelData.gutter
                    y: index * modelData.hourHeight
                    width: modelData.gridWidth - x
                    height: 1
                    color: T.gridLine
                }
            }
            Repeater {
                model: root.days.map(() => root)
                delegate: Rectangle {
                    required property var modelData
                    required property int index
                    x: modelData.gutter + index * modelData.columnWidth
                    width: 1
                    height: 24 * modelData.hourHeight
                    color: T.gridLine
                }
            }
            MouseArea {
                objectName: "gridClickArea"
                x: root.gutter
                width: body.width - root.gutter
                height: 24 * root.hourHeight
                onClicked: root.screen.clearSelection()
                onDoubleClicked: mouse => root.screen.newEventAt(mouse.x, mouse.y, root.columnWidth)
            }
            // Every block, drawn by one item; made once the grid has its width.
            EventBlockLayer {
                id: blocks
                objectName: "blockLayer"
                width: body.width
                height: body.height
                blocks: root.width > 0 ? root.screen.blocks : null
                gutter: root.gutter
                columnWidth: root.columnWidth
                selectedId: root.env.ui.selectedEventId
                rightToLeft: root.LayoutMirroring.enabled
                fontFamily: T.caption.family
                colors: ({
                    work: T.work, personal: T.personal, icloud: T.icloud,
                    workSoft: T.workSoft, personalSoft: T.personalSoft, icloudSoft: T.icloudSoft,
                    agent: T.agent, agentSoft: T.agentSoft, accent: T.accent,
                    text: T.textPrimary, secondText: T.textSecondary
                })
                onTapped: (id, hasJoin, context) => {
                    if (context)
                        root.eventMenu.openFor(id, hasJoin, true);
                    else
                        root.screen.toggleSelection(id);
                }
                // The title as a tool tip while the pointer rests on a block; it follows the
                // pointer to the next block.
                onHoveredChanged: {
                    tip.ToolTip.visible = false;
                    if (hoveredId === "")
                        return;
                    tip.ToolTip.text = hoveredTitle;
                    tip.ToolTip.visible = true;
                }
            }
            // The hovered block's bounds, which the tool tip is placed against.
            Item {
                id: tip
                objectName: "blockTip"
                ToolTip.delay: 600
                x: blocks.hoveredRect.x
                y: blocks.hoveredRect.y
                width: blocks.hoveredRect.width
                height: blocks.hoveredRect.height
            }
            // The selected event's first block, reported so the card places the event panel
            // beside it.
            Item {
                id: selectedBlock
                objectName: "selectedBlock"
                readonly property real order: blocks.selectedOrder
                x: blocks.selectedRect.x
                y: blocks.selectedRect.y
                width: blocks.selectedRect.width
                height: blocks.selectedRect.height
                onOrderChanged: report()
                Component.onCompleted: report()
                Component.onDestruction: root.anchorSink.withdraw(selectedBlock)
                function report() {
                    if (order >= 0)
                        root.anchorSink.report(selectedBlock, order);
                    else
                        root.anchorSink.withdraw(selectedBlock);
                }
            }
            // The keyboard's place among the blocks: Tab walks them in reading order and goes on
            // past the last; Return or Space acts as a click; Escape gives the keyboard back.
            Tpl.Control {
                id: blockFocus
                objectName: "blockFocus"
                property int row: -1
                property string blockId
                // Counts the blocks' resets, so what is read from them is read again.
                property int revision: 0
                readonly property bool leavesOnEscape: true
                // The focused block's bounds, placed again when the row, the blocks or the columns
                // change.
                property rect bounds: Qt.rect(0, 0, 0, 0)
                function place() {
                    bounds = row >= 0 ? blocks.blockRect(row) : Qt.rect(0, 0, 0, 0);
                }
                onRowChanged: place()
                focusPolicy: revision >= 0 && blocks.blocks && blocks.blocks.rowCount() > 0
                             ? Qt.TabFocus : Qt.NoFocus
                x: bounds.x
                y: bounds.y
                width: bounds.width
                height: bounds.height
                Accessible.ignored: true

                FocusRing {
                    shown: blockFocus.visualFocus && blockFocus.row >= 0
                    controlRadius: 6
                }
                // Tab brings the keyboard in at the first block (Shift+Tab at the last); given back
                // (the event's panel closed) it stays on the block it left.
                onActiveFocusChanged: {
                    if (!activeFocus)
                        return;
                    if (focusReason === Qt.ShortcutFocusReason && row >= 0)
                        show(row);
                    else
                        show(blocks.nextInReadingOrder(-1, focusReason === Qt.BacktabFocusReason ? -1 : 1));
                }
                function show(next) {
                    row = next;
                    blockId = blocks.blockId(next);
                    if (row < 0)
                        return;
                    // Scrolled into view, with a little room above and below.
                    const top = bounds.y - 8, bottom = bounds.y + bounds.height + 8;
                    if (top < scroller.contentY)
                        scroller.contentY = Math.max(0, top);
                    else if (bottom > scroller.contentY + scroller.height)
                        scroller.contentY = Math.min(scroller.contentHeight - scroller.height,
                                                     bottom - scroller.height);
                }
                function step(event, by) {
                    const next = blocks.nextInReadingOrder(row, by);
                    event.accepted = next >= 0;
                    if (next >= 0)
                        show(next);
                }
                Keys.onTabPressed: event => step(event, 1)
                Keys.onBacktabPressed: event => step(event, -1)
                Keys.onReturnPressed: blocks.activate(row)
                Keys.onEnterPressed: blocks.activate(row)
                Keys.onSpacePressed: blocks.activate(row)
                Keys.onEscapePressed: root.forceActiveFocus()
                Connections {
                    target: blocks
                    function onGeometryChanged() {
                        blockFocus.place();
                    }
                }
                // A new range or new events: the keyboard stays on the same event where it still
                // shows, else on the first block.
                Connections {
                    target: blocks.blocks
                    function onModelReset() {
                        blockFocus.revision++;
                        blockFocus.place();
                        // Kept on its event while the keyboard is away (in the event's panel),
                        // so it comes back there.
                        if (!blockFocus.activeFocus)
                            blockFocus.row = blocks.rowOf(blockFocus.blockId);
                        else {
                            const kept = blocks.rowOf(blockFocus.blockId);
                            blockFocus.show(kept >= 0 ? kept : blocks.nextInReadingOrder(-1, 1));
                        }
                    }
                }
            }
            // One accessible button a block while an accessibility client listens.
            Repeater {
                model: blocks.accessibilityActive ? blocks.blocks : null
                delegate: Item {
                    id: blockButton
                    required property int index
                    required property string blockId
                    required property string title
                    required property string when
                    // Placed again when the columns move.
                    readonly property rect bounds: blocks.columnWidth + blocks.gutter >= 0
                                                   ? blocks.blockRect(index) : Qt.rect(0, 0, 0, 0)
                    x: bounds.x
                    y: bounds.y
                    width: bounds.width
                    height: bounds.height
                    Accessible.role: Accessible.Button
                    Accessible.name: T.spoken([title, when])
                    Accessible.onPressAction: root.screen.toggleSelection(blockId)
                    Accessible.selected: root.env.ui.selectedEventId === blockId
                    Accessible.onSelectedChanged: ReaderFocus.tellSelected(blockButton, blockButton.Accessible.selected)
                    // Tab moves the keyboard's ring from block to block: the reader's focus goes
                    // with it, to the block's button.
                    readonly property bool readerFocus: blockFocus.activeFocus && blockFocus.row === index
                    Accessible.focused: readerFocus
                    onReaderFocusChanged: if (readerFocus) ReaderFocus.follow(blockButton)
                }
            }
            // The now line: its dot centred on today's left edge at the present time.
            Item {
                objectName: "nowLine"
                visible: root.screen.nowDay >= 0
                x: root.gutter + root.screen.nowDay * root.columnWidth
                y: root.screen.nowY
                width: root.columnWidth + 3.5
                height: 7
                Rectangle {
                    x: -3.5
                    width: 7
                    height: 7
                    radius: 3.5
                    color: T.alert
                }
                Rectangle {
                    x: 7
                    anchors.verticalCenter: parent.verticalCenter
                    width: root.columnWidth - 3.5
                    height: 1.5
                    color: T.alert
                }
            }
        }
    }
}
