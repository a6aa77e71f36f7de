import QtQuick
import QtQuick.Controls
import Norl

// One event of the list: time, calendar bar, title, people, chips and, for the next meeting
// with a link, "Join". A click selects or unselects it; while selected it reports itself so the
// calendar card can place the event panel beside it.
Item {
    id: root
    required property AppEnvironment env
    required property CalendarScreen screen
    required property SelectedEventAnchor anchorSink
    required property EventMenu eventMenu
    // {id, title, timeText, color, dashed, past, showJoin, people, chips, hasJoin}
    required property var row
    property real order: 0
    // The list's scroll view, which brings a row the keyboard reaches into sight.
    property Flickable scroller: null

    readonly property bool selected: env.ui.selectedEventId === row.id

    objectName: "row-" + row.id
    height: 38
    Accessible.role: Accessible.Button
    Accessible.name: T.spoken([row.title, row.when, row.people].concat(row.chips.map(c => c.text)))
    Accessible.onPressAction: root.screen.toggleSelection(root.row.id)
    Accessible.selected: selected
    Accessible.onSelectedChanged: ReaderFocus.tellSelected(root, root.Accessible.selected)
    // In the Tab chain; a click leaves the keyboard where it was, so focus here came by keys.
    activeFocusOnTab: true
    readonly property bool visualFocus: activeFocus
    readonly property bool leavesOnEscape: true
    // Return and Space act as a click; Escape gives the keyboard back to the list.
    Keys.onReturnPressed: root.screen.toggleSelection(root.row.id)
    Keys.onEnterPressed: root.screen.toggleSelection(root.row.id)
    Keys.onSpacePressed: root.screen.toggleSelection(root.row.id)
    Keys.onEscapePressed: (root.scroller ?? root.parent).forceActiveFocus()
    onActiveFocusChanged: {
        if (!activeFocus || !scroller)
            return;
        // Scrolled into sight, with a little room above and below.
        const top = root.mapToItem(scroller.contentItem, 0, 0).y - 8;
        const bottom = top + root.height + 16;
        if (top < scroller.contentY)
            scroller.contentY = Math.max(0, top);
        else if (bottom > scroller.contentY + scroller.height)
            scroller.contentY = Math.min(scroller.contentHeight - scroller.height, bottom - scroller.height);
    }

    onSelectedChanged: report()
    onOrderChanged: report()
    Component.onCompleted: report()
    Component.onDestruction: anchorSink.withdraw(root)
    function report() {
        if (selected)
            anchorSink.report(root, order);
        else
            anchorSink.withdraw(root);
    }

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: root.selected ? T.selected : hover.hovered ? T.hover : "transparent"
        FocusRing {
            shown: root.visualFocus
            inside: true
            controlRadius: 10
        }
    }
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onTapped: root.screen.toggleSelection(root.row.id)
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: root.eventMenu.openFor(root.row.id, false, false)
    }
    HoverHandler {
        id: hover
    }
    Row {
        id: line
        x: 12
        width: parent.width - 24
        height: parent.height
        TabularText {
            anchors.verticalCenter: parent.verticalCenter
            width: 100
            text: root.row.timeText
            font: T.time
            color: T.textTertiary
        }
        Item {
            width: 13
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            AccountBar {
                height: 18
                accountColor: root.row.color
                dashed: root.row.dashed
                opacity: root.row.past ? 0.45 : 1
            }
        }
        Text {
            objectName: "title"
            anchors.verticalCenter: parent.verticalCenter
            width: 168
            // Titles and names start in their columns, whatever their direction.
            horizontalAlignment: Text.AlignLeft
            text: root.row.title
            textFormat: Text.PlainText
            font: T.bodyM
            color: root.row.past ? T.textTertiary : T.textPrimary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Text {
            objectName: "people"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, line.width - 100 - 13 - 168 - 8 - badges.width)
            horizontalAlignment: Text.AlignLeft
            text: root.row.people
            textFormat: Text.PlainText
            font: T.body
            color: root.row.past ? T.textTertiary : T.textSecondary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Item { width: 8; height: 1 }
        Row {
            id: badges
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Repeater {
                model: root.row.chips
                delegate: Chip {
                    required property var modelData
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.text
                    tone: modelData.tone
                }
            }
            EventJoinButton {
                visible: root.row.showJoin
                anchors.verticalCenter: parent.verticalCenter
                barHeight: 26
                onClicked: root.screen.join(root.row.id)
            }
        }
    }
}
