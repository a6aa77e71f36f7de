import QtQuick
import QtQuick.Controls
import Norl

// The sheet for one new event: title, start and end, calendar and guests. "Add event" hands the
// values as they stand to the application, which names, lengthens and invites as needed.
Popup {
    id: root
    required property AppEnvironment env
    required property CalendarScreen screen
    // The slot the sheet was opened for.
    property date start: new Date()

    property string title: ""
    property date from: start
    property date to: start
    property string calendarId: ""
    property string guests: ""
    readonly property var options: screen.calendarOptions

    // Fresh every time it is shown.
    function reset() {
        titleField.text = "";
        guestsField.text = "";
        from = start;
        to = new Date(start.getTime() + 3600 * 1000);
        calendarId = screen.firstCalendarId();
    }
    function add() {
        if (calendarId === "")
            return;
        root.screen.createEvent(titleField.text, from, to, calendarId, guestsField.text);
        close();
    }

    modal: true
    anchors.centerIn: Overlay.overlay
    width: 440
    padding: 20
    onAboutToShow: reset()
    onOpened: titleField.takeFocus()
    background: Surface {
        kind: "raised"
        radius: 14
    }

    Column {
        width: parent.width
        spacing: 12
        Keys.onReturnPressed: root.add()
        Keys.onEnterPressed: root.add()
        Keys.onEscapePressed: root.close()

        Text {
            textFormat: Text.PlainText
            text: "New event"
            font: T.headline
            color: T.textPrimary
        }
        FormField {
            id: titleField
            objectName: "titleField"
            width: parent.width
            label: "Title"
            placeholder: "What is it?"
        }
        Row {
            spacing: 12
            Column {
                spacing: 6
                Text { textFormat: Text.PlainText; text: "Starts"; font: T.caption; color: T.textSecondary }
                EventTimePicker {
                    objectName: "startsPicker"
                    screen: root.screen
                    value: root.from
                    onPicked: value => root.from = value
                }
            }
            Column {
                spacing: 6
                Text { textFormat: Text.PlainText; text: "Ends"; font: T.caption; color: T.textSecondary }
                EventTimePicker {
                    objectName: "endsPicker"
                    screen: root.screen
                    value: root.to
                    minimum: root.from
                    onPicked: value => root.to = value
                }
            }
        }
        Column {
            spacing: 6
            Text { textFormat: Text.PlainText; text: "Calendar"; font: T.caption; color: T.textSecondary }
            PopupLabel {
                objectName: "calendarMenu"
                text: root.screen.calendarOptionText(root.calendarId)
                TapHandler {
                    onTapped: calendarChoices.open()
                }
                Popup {
                    id: calendarChoices
                    y: parent.height + 4
                    padding: 6
                    background: Surface {
                        kind: "raised"
                        radius: 10
                    }
                    Column {
                        Repeater {
                            model: root.options.map(o => ({ option: o, sheet: root, menu: calendarChoices }))
                            delegate: Rectangle {
                                id: choice
                                required property var modelData
                                width: Math.max(180, option.implicitWidth + 20)
                                height: 26
                                radius: 6
                                color: optionHover.hovered ? T.hover : "transparent"
                                Text {
                                    id: option
                                    textFormat: Text.PlainText
                                    x: 10
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: choice.modelData.option.text
                                    font: T.body
                                    color: T.textPrimary
                                }
                                HoverHandler {
                                    id: optionHover
                                }
                                TapHandler {
                                    onTapped: {
                                        choice.modelData.sheet.calendarId = choice.modelData.option.id;
                                        choice.modelData.menu.close();
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
        FormField {
            id: guestsField
            objectName: "guestsField"
            width: parent.width
            label: "Guests"
            placeholder: "anna@example.com, ben@example.com"
        }
        Text {
            textFormat: Text.PlainText
            visible: guestsField.text.length > 0
            text: "Guests get an invite from your calendar."
            font: T.caption
            color: T.textTertiary
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            NorlButton {
                objectName: "cancelButton"
                text: "Cancel"
                kind: "paper"
                barHeight: 30
                horizontal: 12
                onClicked: root.close()
            }
            NorlButton {
                objectName: "addButton"
                text: "Add event"
                kind: "prominent"
                barHeight: 30
                horizontal: 12
                enabled: root.calendarId !== ""
                onClicked: root.add()
            }
        }
    }
}
