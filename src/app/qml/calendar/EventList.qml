import QtQuick
import Norl

// The list mode: the days of the list range with events, each under its header; today's rows
// split by a line at the present time. A week without events says so in one sentence.
NScroll {
    id: root
    required property AppEnvironment env
    required property CalendarScreen screen
    required property SelectedEventAnchor anchorSink
    required property EventMenu eventMenu

    contentHeight: list.implicitHeight
    readonly property var sections: screen.sections

    // The event's row, where the keyboard goes back once the event's panel closes; null when the
    // list does not show it.
    function keyboardPlaceOf(eventId: string): Item {
        const name = "row-" + eventId;
        for (let i = 0; i < list.children.length; ++i) {
            const rows = list.children[i].children;
            for (let j = 0; j < rows.length; ++j) {
                if (rows[j].objectName === name && rows[j].visible)
                    return rows[j];
            }
        }
        return null;
    }

    // The first row the list shows; null when it shows none.
    function firstRow(): Item {
        for (let i = 0; i < list.children.length; ++i) {
            const rows = list.children[i].children;
            for (let j = 0; j < rows.length; ++j) {
                if (rows[j].objectName.startsWith("row-") && rows[j].visible)
                    return rows[j];
            }
        }
        return null;
    }

    Column {
        id: list
        x: 8
        width: root.width - 16
        bottomPadding: 16

        Repeater {
            // Each delegate gets its rows and the list, so it reads nothing outside itself.
            model: root.sections.map((s, i) => ({
                section: s, list: root,
                before: s.before.map((r, j) => ({ row: r, list: root, order: i * 10000 + j })),
                after: s.after.map((r, j) => ({ row: r, list: root, order: i * 10000 + 5000 + j }))
            }))
            delegate: Column {
                id: section
                required property var modelData
                width: modelData.list.width - 16

                Row {
                    leftPadding: 12
                    topPadding: 14
                    bottomPadding: 4
                    spacing: 8
                    Text {
                        textFormat: Text.PlainText
                        text: section.modelData.section.label
                        Accessible.role: Accessible.StaticText
                        Accessible.name: T.spoken([text])
                        font: T.bodyS
                        color: T.textPrimary
                    }
                    Text {
                        textFormat: Text.PlainText
                        text: section.modelData.section.dateText
                        Accessible.role: Accessible.StaticText
                        Accessible.name: T.spoken([text])
                        font: T.body
                        color: T.textSecondary
                    }
                }
                Repeater {
                    model: section.modelData.before
                    delegate: EventListRow {
                        required property var modelData
                        width: modelData.list.width - 16
                        env: modelData.list.env
                        screen: modelData.list.screen
                        anchorSink: modelData.list.anchorSink
                        eventMenu: modelData.list.eventMenu
                        row: modelData.row
                        order: modelData.order
                        scroller: modelData.list
                    }
                }
                Row {
                    visible: section.modelData.section.isToday
                    objectName: "listNowLine"
                    height: 14
                    leftPadding: 12
                    spacing: 8
                    TabularText {
                        id: nowText
                        anchors.verticalCenter: parent.verticalCenter
                        text: section.modelData.list.screen.nowText
                        Accessible.role: Accessible.StaticText
                        Accessible.name: T.spoken([text])
                        font: Qt.font({ family: T.caption.family, pixelSize: 11, weight: Font.DemiBold })
                        color: T.alert
                    }
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: section.width - 12 - 8 - nowText.width
                        height: 1
                        color: T.alert
                    }
                }
                Repeater {
                    model: section.modelData.after
                    delegate: EventListRow {
                        required property var modelData
                        width: modelData.list.width - 16
                        env: modelData.list.env
                        screen: modelData.list.screen
                        anchorSink: modelData.list.anchorSink
                        eventMenu: modelData.list.eventMenu
                        row: modelData.row
                        order: modelData.order
                        scroller: modelData.list
                    }
                }
            }
        }
        Text {
            textFormat: Text.PlainText
            visible: root.screen.listEmpty
            padding: 20
            text: "Nothing on the calendar this week."
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.body
            color: T.textSecondary
        }
    }
}
