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

    readonly property bool selected: env.ui.selectedEventId === row.id

    objectName: "row-" + row.id
    height: 38
    Accessible.role: Accessible.Button
    Accessible.name: row.timeText + ", " + row.title + ", " + row.people
    Accessible.onPressAction: root.screen.toggleSelection(root.row.id)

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
