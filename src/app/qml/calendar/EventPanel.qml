import QtQuick
import QtQuick.Templates as Tpl
import Norl

// The detail panel of one event: title, day and time with the account, people, the held-invite
// box, join and answer, the last meeting's notes, the brief, and the link to this computer's
// calendar app. The caller names the event by id; `available` is false while no stored event
// has it. Beside a block (inPopover false) it draws its own raised surface at the width it is
// given; in a popover it is 316 points wide without a surface.
Item {
    id: root
    required property AppEnvironment env
    property string eventId
    property bool inPopover: false
    readonly property bool available: panelState.available
    readonly property var view: panelState.view
    // A reader hears the event the panel opens on (or moves to): its title and time. A panel
    // made ahead in a closed popover (Today's next event) says nothing until it shows.
    readonly property string spokenTitle: available && !T.snapshotMode
                                          ? T.spoken([view.title ?? "", view.timeLine ?? ""]) : ""
    readonly property bool shown: visible && Window.window !== null
    onSpokenTitleChanged: if (shown) ReaderFocus.announce(spokenTitle)
    onShownChanged: if (shown) ReaderFocus.announce(spokenTitle)

    implicitWidth: 316
    implicitHeight: column.implicitHeight + 32
    width: inPopover ? 316 : implicitWidth
    height: implicitHeight

    EventPanelState {
        id: panelState
        env: root.env
        eventId: root.eventId
    }

    // The panel floats over the grid or the list: the pointer over it, resting or pressing, is
    // the panel's alone and never reaches the event beneath.
    MouseArea {
        objectName: "panelBody"
        anchors.fill: parent
        hoverEnabled: !T.snapshotMode
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = false
    }
    Surface {
        anchors.fill: parent
        visible: !root.inPopover
        kind: "raised"
        radius: 20
    }

    Column {
        id: column
        x: 16
        y: 16
        width: root.width - 32
        spacing: 10

        Row {
            width: parent.width
            spacing: 8
            Item {
                anchors.verticalCenter: parent.verticalCenter
                width: 8
                height: 8
                Rectangle {
                    anchors.fill: parent
                    visible: !root.view.hold
                    radius: 4
                    color: T.accounts[root.view.color] ?? T.work
                }
                DashedRoundRect {
                    anchors.fill: parent
                    visible: root.view.hold === true
                    radius: 4
                    strokeColor: T.agent
                    strokeWidth: 1.2
                    dash: 2
                    gap: 2
                }
            }
            Text {
                objectName: "panelTitle"
                width: parent.width - 16
                text: root.view.title ?? ""
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                textFormat: Text.PlainText
                font: T.headline
                color: T.textPrimary
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        Column {
            width: parent.width
            spacing: 3
            Text {
                objectName: "timeLine"
                width: parent.width
                text: root.view.timeLine ?? ""
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                textFormat: Text.PlainText
                font: T.caption
                color: T.textSecondary
                elide: Text.ElideRight
            }
            Text {
                objectName: "peopleLine"
                visible: text !== ""
                width: parent.width
                text: root.view.peopleLine ?? ""
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                textFormat: Text.PlainText
                font: T.body
                color: root.view.peopleIsHold ? T.textSecondary : T.textPrimary
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        HeldInviteBox {
            visible: root.view.held === true
            width: parent.width
            panel: panelState
        }
        Item {
            objectName: "answerRow"
            visible: root.view.hasJoin === true || root.view.offersAnswers === true || !!root.view.startsChip
            width: parent.width
            height: 28
            Row {
                spacing: 8
                EventJoinButton {
                    objectName: "joinButton"
                    visible: root.view.hasJoin === true
                    barHeight: 28
                    onClicked: panelState.join()
                }
                Tpl.Button {
                    id: answerButton
                    objectName: "answerMenu"
                    Accessible.role: Accessible.ButtonMenu
                    Accessible.name: T.spoken([root.view.responseText ?? ""])
                    visible: root.view.offersAnswers === true
                    enabled: !T.snapshotMode
                    leftPadding: 10
                    rightPadding: 10
                    implicitWidth: implicitContentWidth + leftPadding + rightPadding
                    implicitHeight: 28
                    onClicked: answers.popup(answerButton, 0, answerButton.height)
                    Keys.onReturnPressed: answerButton.clicked()
                    background: Rectangle {
                        radius: 14
                        color: answerButton.hovered ? T.hover : T.control
                        FocusRing {
                            shown: answerButton.visualFocus
                            controlRadius: 14
                        }
                    }
                    contentItem: Row {
                        spacing: 5
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: root.view.responseSymbol ?? "envelope"
                            size: 10
                            color: T.textPrimary
                        }
                        Text {
                            objectName: "responseText"
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.view.responseText ?? ""
                            textFormat: Text.PlainText
                            font: T.bodyM
                            color: T.textPrimary
                        }
                    }
                    NorlMenu {
                        id: answers
                        NorlMenuItem { text: "Going"; onTriggered: panelState.respond("accepted") }
                        NorlMenuItem { text: "Maybe"; onTriggered: panelState.respond("tentative") }
                        NorlMenuItem { text: "No"; onTriggered: panelState.respond("declined") }
                    }
                }
            }
            Chip {
                objectName: "startsChip"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: text !== ""
                text: root.view.startsChip ?? ""
                tone: "neutral"
            }
        }
        HairlineDivider {
            visible: root.view.hasNote === true
        }
        Item {
            visible: root.view.hasNote === true
            width: parent.width
            height: 30
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "doc.text"
                    size: 11
                    color: T.textSecondary
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.view.noteHeader ?? ""
                    Accessible.role: Accessible.StaticText
                    Accessible.name: T.spoken([text])
                    font: T.captionM
                    color: T.textPrimary
                }
            }
            NorlButton {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: root.view.noteLink === true
                text: "Open in Granola"
                kind: "link"
                contentItem: Text {
                    textFormat: Text.PlainText
                    text: "Open in Granola"
                    font: T.caption
                    color: T.accent
                }
                onClicked: panelState.openNote()
            }
        }
        Column {
            visible: root.view.hasNote === true && (root.view.summaryLines ?? []).length > 0
            width: parent.width
            spacing: 3
            Repeater {
                model: root.view.summaryLines ?? []
                delegate: Row {
                    required property string modelData
                    width: parent.width
                    spacing: 6
                    Text {
                        id: bullet
                        textFormat: Text.PlainText
                        text: "\u2022"
                        font: T.caption
                        color: T.textTertiary
                    }
                    Text {
                        width: parent.width - bullet.width - 6
                        text: parent.modelData
                        Accessible.role: Accessible.StaticText
                        Accessible.name: T.spoken([text])
                        textFormat: Text.PlainText
                        font: T.caption
                        color: T.textSecondary
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
        Row {
            visible: root.view.hasBrief === true
            spacing: 6
            SparkleMark {
                anchors.verticalCenter: parent.verticalCenter
                size: 10
            }
            Text {
                textFormat: Text.PlainText
                objectName: "briefBy"
                text: root.view.briefBy ?? ""
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.captionM
                color: T.textPrimary
            }
        }
        Text {
            visible: root.view.hasBrief === true
            width: parent.width
            text: root.view.brief ?? ""
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            textFormat: Text.PlainText
            font: T.caption
            color: T.textSecondary
            wrapMode: Text.Wrap
        }
        NorlButton {
            objectName: "askBrief"
            Accessible.name: T.spoken([root.view.askBrief ?? ""])
            Accessible.description: T.keys("\u2318J")
            visible: root.view.hasBrief === false
            kind: "paper"
            barHeight: 26
            horizontal: 12
            leftPadding: horizontal
            rightPadding: horizontal
            contentItem: Row {
                spacing: 6
                AgentMark {
                    anchors.verticalCenter: parent.verticalCenter
                    client: root.view.client ?? ""
                    size: 10
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.view.askBrief ?? ""
                    font: T.bodyM
                    color: T.textPrimary
                }
                KeyHint {
                    anchors.verticalCenter: parent.verticalCenter
                    keys: "\u2318J"
                }
            }
            onClicked: panelState.askBrief()
        }
        NorlButton {
            objectName: "calendarLink"
            visible: root.view.calendarLink === true
            text: "Open your calendar app"
            kind: "link"
            contentItem: Text {
                textFormat: Text.PlainText
                text: "Open your calendar app"
                font: T.caption
                color: T.accent
            }
            onClicked: panelState.openCalendar()
        }
    }
}
