import QtQuick
import Norl

// Every calendar, grouped by its account (this computer's own under "On this computer"), each with
// a switch that decides whether its events show.
Column {
    id: root
    readonly property var groups: calendars.groups
    required property CalendarsModel calendars

    Repeater {
        // Each group and row carries the page's helper, so it reads nothing outside itself.
        model: root.groups.map(g => Object.assign({ owner: root.calendars, width: root.width }, g))
        delegate: Column {
            id: group
            required property var modelData
            width: modelData.width
            SectionLabel {
                topPadding: 12
                bottomPadding: 4
                text: group.modelData.title
            }
            Repeater {
                model: group.modelData.calendars.map(c => Object.assign({ owner: group.modelData.owner, width: group.modelData.width }, c))
                delegate: Item {
                    id: calendarRow
                    required property var modelData
                    width: modelData.width
                    height: 30
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 7
                            height: 7
                            radius: 3.5
                            color: T.accounts[calendarRow.modelData.color] ?? T.work
                        }
                        Text {
                            textFormat: Text.PlainText
                            text: calendarRow.modelData.name
                            font: T.body
                            color: T.textPrimary
                        }
                    }
                    NorlSwitch {
                        rowTitle: calendarRow.modelData.name
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        checked: calendarRow.modelData.enabled
                        onToggled: on => calendarRow.modelData.owner.setEnabled(calendarRow.modelData.id, on)
                    }
                }
            }
        }
    }
    Text {
        textFormat: Text.PlainText
        visible: root.calendars.empty
        text: "Calendars show up here once an account is connected."
        font: T.body
        color: T.textSecondary
    }
}
