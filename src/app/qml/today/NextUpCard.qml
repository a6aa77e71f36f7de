import QtQuick
import QtQuick.Templates as Tpl
import Norl

// The next meeting of today: when, how soon, with whom, and its Brief and Join buttons.
Item {
    id: root
    required property TodayState today
    readonly property var event: today.nextEvent

    implicitHeight: visible ? 76 : 0
    height: implicitHeight

    Surface {
        anchors.fill: parent
        kind: "card"
        radius: 20
    }
    // A click outside the buttons clears the Your-turn selection.
    MouseArea {
        anchors.fill: parent
        onClicked: root.today.clearSelection()
    }
    Row {
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 18
        Column {
            width: 76
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            TabularText {
                text: root.event.startText ?? ""
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: Qt.font({ family: T.body.family, pixelSize: 20, weight: Font.Medium })
                color: T.textPrimary
            }
            Text {
                textFormat: Text.PlainText
                text: root.event.howSoon ?? ""
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.caption
                color: T.textSecondary
            }
        }
        AccountBar {
            anchors.verticalCenter: parent.verticalCenter
            height: 38
            accountColor: root.event.color ?? "work"
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: root.width - 20 - 76 - 18 - 3 - 18 - 12 - buttons.width - 20
            spacing: 5
            Row {
                spacing: 10
                width: parent.width
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, parent.width - (chip.visible ? chip.width + 10 : 0))
                    text: root.event.title ?? ""
                    Accessible.role: Accessible.StaticText
                    Accessible.name: T.spoken([text])
                    font: T.headline
                    color: T.textPrimary
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Chip {
                    id: chip
                    anchors.verticalCenter: parent.verticalCenter
                    visible: root.event.hasBrief === true
                    text: "Brief ready"
                    tone: "agent"
                }
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                text: root.event.secondLine ?? ""
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.body
                color: T.textSecondary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }
    Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        SymbolTextButton {
            id: briefButton
            objectName: "briefButton"
            property alias popover: briefPopover
            kind: "glass"
            symbol: "doc.text"
            text: "Brief"
            onClicked: root.today.brief()

            // The event panel of the meeting, open exactly while the view state names this event
            // as the one whose brief shows.
            Tpl.Popup {
                id: briefPopover
                objectName: "briefPopover"
                readonly property string eventId: root.event.id ?? ""
                readonly property bool wanted: App.env !== null && eventId !== ""
                                               && App.env.ui.briefEventId === eventId
                width: 316
                height: contentItem ? contentItem.implicitHeight : 0
                x: briefButton.width - width
                y: briefButton.height + 6
                padding: 0
                closePolicy: Tpl.Popup.CloseOnEscape | Tpl.Popup.CloseOnPressOutside
                background: Surface {
                    kind: "raised"
                    radius: 12
                }
                onWantedChanged: wanted ? open() : close()
                Component.onCompleted: if (wanted) open()
                // Dismissing the popover clears the field; anything clearing the field closes it.
                onClosed: if (wanted) App.env.ui.briefEventId = ""
                contentItem: EventPanel {
                    objectName: "briefPanel"
                    env: App.env
                    eventId: briefPopover.eventId
                    inPopover: true
                }
            }
        }
        SymbolTextButton {
            visible: root.event.hasJoin === true
            kind: "prominent"
            symbol: "video.fill"
            text: "Join"
            help: "Join the call"
            onClicked: root.today.join()
        }
    }
}
