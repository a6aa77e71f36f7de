import QtQuick
import QtQuick.Controls
import Norl

// A day with an hour and minute: a compact field that opens a month grid with hour and minute
// wheels. With `minimum` set, nothing earlier can be chosen.
Rectangle {
    id: root
    required property CalendarScreen screen
    property date value: new Date()
    property var minimum: null
    // What the field sets ("Starts", "Ends"), the name a reader gives it.
    property string name
    signal picked(date value)

    implicitWidth: label.implicitWidth + 20
    implicitHeight: 30
    radius: 8
    color: T.control

    Text {
        id: label
        textFormat: Text.PlainText
        objectName: "pickerText"
        anchors.centerIn: parent
        text: root.screen.pickerText(root.value)
        font: T.body
        color: T.textPrimary
    }
    TapHandler {
        onTapped: popup.open()
    }
    FocusRing {
        shown: root.activeFocus
        controlRadius: root.radius
    }

    // Tab reaches the field. Left and Right move the day, Up and Down the hour (with Shift five
    // minutes); Space or Return opens the month and wheels, where the same keys work.
    activeFocusOnTab: !T.snapshotMode
    Accessible.role: Accessible.ComboBox
    Accessible.name: root.name
    Accessible.description: T.spoken([label.text])
    Keys.onPressed: event => {
        if (root.moveByKey(event))
            return;
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            popup.open();
            event.accepted = true;
        }
    }

    function choose(day, hour, minute) {
        picked(root.screen.pickTime(day, hour, minute, root.minimum));
    }
    function move(days, minutes) {
        root.movedByKey = true;
        picked(root.screen.moveTime(root.value, days, minutes, root.minimum));
        root.movedByKey = false;
    }
    // Set while a key moves the time: the reader is told the new time (a combo box's own name
    // change is not read out), as the wheels opening are told what they set.
    property bool movedByKey: false
    // Whether the key moved the time.
    function moveByKey(event) {
        const step = event.modifiers & Qt.ShiftModifier ? 5 : 60;
        if (event.key === Qt.Key_Left)
            move(-1, 0);
        else if (event.key === Qt.Key_Right)
            move(1, 0);
        else if (event.key === Qt.Key_Up)
            move(0, step);
        else if (event.key === Qt.Key_Down)
            move(0, -step);
        else
            return false;
        event.accepted = true;
        return true;
    }
    // The wheels and the month follow a time the keys set.
    onValueChanged: {
        if (isNaN(root.value.getTime()))
            return;
        if (root.movedByKey)
            ReaderFocus.announce(T.spoken([root.name, root.screen.pickerText(root.value)]));
        hours.currentIndex = root.value.getHours();
        minutes.currentIndex = Math.floor(root.value.getMinutes() / 5);
        grid.month = root.value.getMonth();
        grid.year = root.value.getFullYear();
    }

    Popup {
        id: popup
        y: root.height + 4
        padding: 10
        focus: true
        // The keyboard comes back to the field on close, unless a click outside put it on another
        // control.
        onClosed: {
            const now = root.Window.activeFocusItem;
            if (root.visible && (!now || !now.activeFocusOnTab))
                root.forceActiveFocus(Qt.TabFocusReason);
        }
        background: Surface {
            kind: "raised"
            radius: 12
        }
        Row {
            spacing: 12
            focus: true
            // Heard as the wheels open: what they set and its time.
            Accessible.role: Accessible.Grouping
            Accessible.name: T.spoken([root.name, label.text])
            Keys.onPressed: event => {
                if (root.moveByKey(event))
                    return;
                if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                    popup.close();
                    event.accepted = true;
                }
            }
            Column {
                spacing: 4
                Item {
                    width: grid.width
                    height: 24
                    PaperIconButton {
                        symbol: "chevron.left"
                        help: "Previous"
                        height: 24
                        onClicked: grid.shiftMonth(-1)
                    }
                    Text {
                        textFormat: Text.PlainText
                        anchors.centerIn: parent
                        text: root.screen.monthTitle(grid.year, grid.month)
                        font: T.bodyS
                        color: T.textPrimary
                    }
                    PaperIconButton {
                        anchors.right: parent.right
                        symbol: "chevron.right"
                        help: "Next"
                        height: 24
                        onClicked: grid.shiftMonth(1)
                    }
                }
                DayOfWeekRow {
                    width: grid.width
                    // Weeks begin on Monday and days are named in English.
                    locale: Qt.locale("en_GB") // qmllint disable type
                    delegate: Text {
                        textFormat: Text.PlainText
                        required property string shortName
                        text: shortName
                        horizontalAlignment: Text.AlignHCenter
                        font: T.micro
                        color: T.textTertiary
                    }
                }
                MonthGrid {
                    id: grid
                    width: 7 * 30
                    month: root.value.getMonth()
                    year: root.value.getFullYear()
                    // Weeks begin on Monday and days are named in English.
                    locale: Qt.locale("en_GB") // qmllint disable type
                    function shiftMonth(step) {
                        const m = month + step;
                        year += Math.floor(m / 12);
                        month = (m % 12 + 12) % 12;
                    }
                    delegate: Rectangle {
                        required property var model
                        readonly property bool chosen: root.screen.sameDay(model.date, root.value) // qmllint disable unqualified
                        readonly property bool allowed: root.screen.dayAllowed(model.date, root.minimum) // qmllint disable unqualified
                        width: 30
                        height: 26
                        radius: 6
                        color: chosen ? T.accent : "transparent"
                        opacity: model.month === grid.month ? 1 : 0.4 // qmllint disable unqualified
                        Text {
                            textFormat: Text.PlainText
                            anchors.centerIn: parent
                            text: parent.model.day
                            font: T.caption
                            color: parent.chosen ? T.onAccent : parent.allowed ? T.textPrimary : T.textTertiary
                        }
                        TapHandler {
                            enabled: parent.allowed
                            onTapped: root.choose(parent.model.date, hours.currentIndex, minutes.currentIndex * 5) // qmllint disable unqualified
                        }
                    }
                }
            }
            Tumbler {
                id: hours
                anchors.verticalCenter: parent.verticalCenter
                height: 150
                width: 40
                model: 24
                visibleItemCount: 5
                currentIndex: root.value.getHours()
                delegate: Text {
                    textFormat: Text.PlainText
                    required property int index
                    text: index < 10 ? "0" + index : index
                    font: T.body
                    color: T.textPrimary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onMovingChanged: if (!moving) root.choose(root.value, currentIndex, minutes.currentIndex * 5)
            }
            Tumbler {
                id: minutes
                anchors.verticalCenter: parent.verticalCenter
                height: 150
                width: 40
                model: 12
                visibleItemCount: 5
                currentIndex: Math.floor(root.value.getMinutes() / 5)
                delegate: Text {
                    textFormat: Text.PlainText
                    required property int index
                    text: index * 5 < 10 ? "0" + index * 5 : index * 5
                    font: T.body
                    color: T.textPrimary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onMovingChanged: if (!moving) root.choose(root.value, hours.currentIndex, currentIndex * 5)
            }
        }
    }
}
