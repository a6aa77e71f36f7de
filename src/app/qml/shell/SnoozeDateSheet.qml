import QtQuick
import QtQuick.Controls
import Norl

// "See it again on": a month, its days, and the hour and minute; "Later" snoozes until then.
Item {
    id: root
    implicitWidth: 360
    implicitHeight: column.implicitHeight + 40
    width: 360
    height: implicitHeight

    SnoozeSheetState {
        id: sheet
        env: App.env
    }
    function later() {
        if (sheet.later())
            App.ui.snoozeDatePicker = false;
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: root.later()
    }
    Shortcut {
        sequence: "Escape"
        onActivated: App.ui.snoozeDatePicker = false
    }

    Column {
        id: column
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 14
        Text {
            text: "See it again on"
            font: T.headline
            color: T.textPrimary
        }
        Item {
            width: column.width
            height: 24
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: Qt.locale("en_US").standaloneMonthName(sheet.month) + " " + sheet.year
                font: T.bodyS
                color: T.textPrimary
            }
            Row {
                anchors.right: parent.right
                spacing: 4
                NorlButton {
                    kind: "plain"
                    text: "‹"
                    onClicked: sheet.shiftMonth(-1)
                }
                NorlButton {
                    kind: "plain"
                    text: "›"
                    onClicked: sheet.shiftMonth(1)
                }
            }
        }
        DayOfWeekRow {
            width: column.width
            font: T.caption
        }
        MonthGrid {
            id: grid
            width: column.width
            month: sheet.month
            year: sheet.year
            font: T.body
            onClicked: function (date) { sheet.setDay(date); }
        }
        Text {
            text: sheet.chosenText
            font: T.bodyM
            color: T.textPrimary
        }
        Row {
            spacing: 8
            Tumbler {
                height: 90
                width: 60
                model: 24
                currentIndex: sheet.hour
                onCurrentIndexChanged: sheet.setHour(currentIndex)
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: ":"
                font: T.headline
                color: T.textPrimary
            }
            Tumbler {
                height: 90
                width: 60
                model: 60
                currentIndex: sheet.minute
                onCurrentIndexChanged: sheet.setMinute(currentIndex)
            }
        }
        Item {
            width: column.width
            height: 30
            Row {
                anchors.right: parent.right
                spacing: 8
                NorlButton {
                    kind: "paper"
                    text: "Cancel"
                    onClicked: App.ui.snoozeDatePicker = false
                }
                NorlButton {
                    objectName: "laterButton"
                    kind: "prominent"
                    text: "Later"
                    onClicked: root.later()
                }
            }
        }
    }
}
