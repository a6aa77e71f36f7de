import QtQuick
import QtQuick.Controls
import Norl

// "See it again on": a month, its days, and the hour and minute; "Later" snoozes until then.
Item {
    id: root
    // The sheet's heading, and its name to a screen reader.
    readonly property string title: "See it again on"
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
            textFormat: Text.PlainText
            text: root.title
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.headline
            color: T.textPrimary
        }
        Item {
            width: column.width
            height: 24
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: Qt.locale("en_US").standaloneMonthName(sheet.month) + " " + sheet.year
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.bodyS
                color: T.textPrimary
            }
            Row {
                anchors.right: parent.right
                spacing: 4
                NorlButton {
                    kind: "plain"
                    text: "‹"
                    Accessible.name: "Previous month"
                    onClicked: sheet.shiftMonth(-1)
                }
                NorlButton {
                    kind: "plain"
                    text: "›"
                    Accessible.name: "Next month"
                    onClicked: sheet.shiftMonth(1)
                }
            }
        }
        DayOfWeekRow {
            width: column.width
            // Weeks begin on Monday and days are named in English.
            locale: Qt.locale("en_GB") // qmllint disable type
            delegate: Text {
                textFormat: Text.PlainText
                required property string shortName
                text: shortName
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                horizontalAlignment: Text.AlignHCenter
                font: T.micro
                color: T.textTertiary
            }
        }
        MonthGrid {
            id: grid
            objectName: "monthGrid"
            Accessible.name: T.spoken(["Day", sheet.chosenText])
            // The sheet opens with the keyboard on the day; the arrows move it a day or a week.
            activeFocusOnTab: true
            focus: true
            Component.onCompleted: if (!T.snapshotMode) forceActiveFocus()
            Keys.onLeftPressed: sheet.shiftDay(-1)
            Keys.onRightPressed: sheet.shiftDay(1)
            Keys.onUpPressed: sheet.shiftDay(-7)
            Keys.onDownPressed: sheet.shiftDay(7)
            width: column.width
            month: sheet.month
            year: sheet.year
            locale: Qt.locale("en_GB") // qmllint disable type
            delegate: Rectangle {
                id: cell
                required property var model
                readonly property bool chosen: model.year === sheet.year && model.month === sheet.month // qmllint disable unqualified
                                               && model.day === sheet.day // qmllint disable unqualified
                // The keyboard stays on the grid; a reader's focus goes to the chosen day, so the
                // day each arrow reaches is said (a new name of the grid itself is not read).
                readonly property bool readerFocus: chosen && grid.activeFocus // qmllint disable unqualified
                onReaderFocusChanged: if (readerFocus) ReaderFocus.follow(cell)
                Component.onCompleted: if (readerFocus) ReaderFocus.follow(cell)
                implicitWidth: 30
                implicitHeight: 26
                radius: 6
                color: chosen ? T.accent : "transparent"
                opacity: model.month === grid.month ? 1 : 0.4 // qmllint disable unqualified
                Accessible.role: Accessible.Button
                Accessible.name: chosen ? grid.Accessible.name : String(model.day) // qmllint disable unqualified
                Accessible.selected: chosen
                Accessible.onSelectedChanged: ReaderFocus.tellSelected(cell, cell.Accessible.selected)
                Accessible.focused: readerFocus
                Accessible.onPressAction: sheet.setDay(model.date) // qmllint disable unqualified
                Text {
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: parent.model.day
                    font: T.caption
                    color: parent.chosen ? T.onAccent : T.textPrimary
                }
            }
            onClicked: function (date) { sheet.setDay(date); }
        }
        Text {
            textFormat: Text.PlainText
            text: sheet.chosenText
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.bodyM
            color: T.textPrimary
        }
        Row {
            spacing: 8
            Tumbler {
                objectName: "hourWheel"
                // The value is in the name, so a reader says it again as the wheel turns.
                Accessible.name: T.spoken(["Hour", String(sheet.hour).padStart(2, "0")])
                Accessible.description: String(sheet.hour).padStart(2, "0")
                height: 90
                width: 60
                model: 24
                visibleItemCount: 3
                currentIndex: sheet.hour
                onCurrentIndexChanged: sheet.setHour(currentIndex)
                delegate: wheelText
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: ":"
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.headline
                color: T.textPrimary
            }
            Tumbler {
                objectName: "minuteWheel"
                Accessible.name: T.spoken(["Minute", String(sheet.minute).padStart(2, "0")])
                Accessible.description: String(sheet.minute).padStart(2, "0")
                height: 90
                width: 60
                model: 60
                visibleItemCount: 3
                currentIndex: sheet.minute
                onCurrentIndexChanged: sheet.setMinute(currentIndex)
                delegate: wheelText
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

    // A number of an hour or minute wheel: the one in the middle in the primary colour.
    Component {
        id: wheelText
        Text {
            textFormat: Text.PlainText
            required property int index
            text: index < 10 ? "0" + index : index
            font: T.body
            color: Math.abs(Tumbler.displacement) < 0.5 ? T.textPrimary : T.textTertiary // qmllint disable
            opacity: 1 - Math.abs(Tumbler.displacement) / 2 // qmllint disable
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
}
