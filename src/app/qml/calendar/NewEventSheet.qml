import QtQuick
import QtQuick.Controls
import QtQuick.Templates as Tpl
import Norl

// The sheet for one new event: title, start and end, calendar and guests. "Add event" hands the
// values as they stand to the application, which names, lengthens and invites as needed. A
// screen reader hears it as a dialog named by its title.
Dialog {
    id: root
    required property AppEnvironment env
    required property CalendarScreen screen
    // The slot the sheet was opened for.
    property date start: new Date()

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
    // The end moves with the start, the event keeping its length: an end is never shown before
    // its start, and a start tried later then back leaves the end where it was.
    function moveStart(value) {
        const length = Math.max(0, to.getTime() - from.getTime());
        to = new Date(value.getTime() + length);
        from = value;
    }
    function add() {
        if (calendarId === "")
            return;
        root.screen.createEvent(titleField.text, from, to, calendarId, guestsField.text);
        close();
    }

    title: "New event"
    modal: true
    anchors.centerIn: Overlay.overlay
    width: 440
    // The title is drawn inside, with the fields; no bar of buttons below.
    header: null
    footer: null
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
            text: root.title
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
                    name: "Starts"
                    screen: root.screen
                    value: root.from
                    onPicked: value => root.moveStart(value)
                }
            }
            Column {
                spacing: 6
                Text { textFormat: Text.PlainText; text: "Ends"; font: T.caption; color: T.textSecondary }
                EventTimePicker {
                    objectName: "endsPicker"
                    name: "Ends"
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
            // Tab reaches the menu; Space, Return or Down opens its list, where the arrows move
            // and Return picks.
            Item {
                id: calendarMenu
                objectName: "calendarMenu"
                implicitWidth: calendarLabel.implicitWidth
                implicitHeight: calendarLabel.implicitHeight
                activeFocusOnTab: !T.snapshotMode
                Accessible.role: Accessible.ComboBox
                Accessible.name: "Calendar"
                Accessible.description: T.spoken([calendarLabel.text])
                Keys.onSpacePressed: calendarChoices.open()
                Keys.onReturnPressed: calendarChoices.open()
                Keys.onEnterPressed: calendarChoices.open()
                Keys.onDownPressed: calendarChoices.open()
                PopupLabel {
                    id: calendarLabel
                    text: root.screen.calendarOptionText(root.calendarId)
                    FocusRing {
                        shown: calendarMenu.activeFocus
                        controlRadius: calendarLabel.radius
                    }
                }
                TapHandler {
                    enabled: !T.snapshotMode
                    onTapped: calendarChoices.open()
                }
                Tpl.Popup {
                    id: calendarChoices
                    y: calendarMenu.height + 4
                    padding: 6
                    focus: true
                    contentWidth: choiceColumn.implicitWidth
                    contentHeight: choiceColumn.implicitHeight
                    implicitWidth: contentWidth + leftPadding + rightPadding
                    implicitHeight: contentHeight + topPadding + bottomPadding
                    // The keyboard starts on the chosen calendar and comes back to the menu on close.
                    onOpened: {
                        const at = Math.max(0, root.options.findIndex(o => o.id === root.calendarId));
                        const choice = choices.itemAt(at);
                        if (choice)
                            choice.forceActiveFocus(Qt.TabFocusReason);
                    }
                    onClosed: {
                        // Unless a click outside put the keyboard on another control.
                        const now = calendarMenu.Window.activeFocusItem;
                        if (root.visible && (!now || !now.activeFocusOnTab))
                            calendarMenu.forceActiveFocus(Qt.TabFocusReason);
                    }
                    background: Surface {
                        kind: "raised"
                        radius: 10
                    }
                    Column {
                        id: choiceColumn
                        Repeater {
                            id: choices
                            model: root.options
                            onItemAdded: function (index, item) {
                                item.clicked.connect(() => {
                                    root.calendarId = root.options[index].id;
                                    calendarChoices.close();
                                });
                            }
                            delegate: Tpl.Button {
                                id: choice
                                required property var modelData
                                implicitWidth: Math.max(180, option.implicitWidth + 20)
                                implicitHeight: 26
                                Accessible.name: T.spoken([option.text])
                                Keys.onReturnPressed: choice.clicked()
                                Keys.onEnterPressed: choice.clicked()
                                Keys.onDownPressed: choice.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                                Keys.onUpPressed: choice.nextItemInFocusChain(false).forceActiveFocus(Qt.TabFocusReason)
                                background: Rectangle {
                                    radius: 6
                                    color: choice.hovered || choice.visualFocus ? T.hover : "transparent"
                                }
                                contentItem: Item {}
                                Text {
                                    id: option
                                    textFormat: Text.PlainText
                                    x: 10
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: choice.modelData.text
                                    font: T.body
                                    color: T.textPrimary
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
