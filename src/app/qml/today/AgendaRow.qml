import QtQuick
import QtQuick.Templates as Tpl
import Norl

// One meeting of the day, or one timed Today item: time, mark, title and second line.
Tpl.Button {
    id: root
    property TodayState today
    // { key, kind ("event" or "item"), id, time, title, subtitle, color, hold, past }
    required property var entry
    readonly property bool past: entry.past === true
    readonly property bool isEvent: entry.kind === "event"

    objectName: "agendaRow:" + entry.key
    Accessible.name: T.spoken([entry.time, entry.title, entry.subtitle])
    implicitHeight: 46
    onClicked: {
        if (root.isEvent)
            root.today.openEvent(root.entry.id);
        else
            root.today.openTimelineItem(root.entry.id);
    }
    // Return opens it, as Space does.
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    // The ring keeps clear of the time at the row's edge.
    leftInset: -6
    rightInset: -6
    background: Item {
        FocusRing {
            shown: root.visualFocus
            controlRadius: 8
        }
    }
    contentItem: Item {}
    Item {
        anchors.fill: parent
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            Item {
                anchors.verticalCenter: parent.verticalCenter
                width: 40
                height: time.implicitHeight
                TabularText {
                    id: time
                    text: root.entry.time
                    font: T.time
                    color: root.past ? T.textTertiary : T.textSecondary
                }
            }
            AccountBar {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.isEvent
                height: 32
                accountColor: root.entry.color ?? "work"
                dashed: root.entry.hold === true
                opacity: root.past ? 0.45 : 1
            }
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                visible: !root.isEvent
                width: 3
                height: 32
                radius: 1.5
                color: T.textTertiary
                opacity: 0.5
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: root.width - 40 - 12 - 3 - 12
                spacing: 1
                Text {
                    objectName: "title"
                    textFormat: Text.PlainText
                    width: parent.width
                    // Every title starts in the same column, whatever its direction.
                    horizontalAlignment: Text.AlignLeft
                    text: root.entry.title
                    font: T.bodyM
                    color: root.past ? T.textTertiary : T.textPrimary
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    objectName: "subtitle"
                    textFormat: Text.PlainText
                    width: parent.width
                    horizontalAlignment: Text.AlignLeft
                    text: root.entry.subtitle
                    font: T.caption
                    color: T.textTertiary
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
        }
    }
}
