import QtQuick
import Norl

// The home screen: greeting and date line, the next meeting, the owner's turn beside the day's
// agenda, the agent line; the all-clear view when nothing waits.
Item {
    id: root
    TodayState {
        id: today
        env: App.env
        // Kept while another place shows: brought up to date when it shows again.
        live: root.visible
    }
    // A control that goes away on its own action hands the keyboard to what takes its place.
    KeyboardKeeper {
        region: root
    }

    // Shown with the keyboard adrift: on the owner's turn, else on the page's first control, so
    // the reader hears a control of Today and Tab goes on from there.
    function takeKeyboardOnShow() {
        const to = today.rowCount > 0 ? needs.keyboardEntry() : null;
        (to ?? root.nextItemInFocusChain(true))?.forceActiveFocus(Qt.OtherFocusReason);
    }

    // Floats over the top-right corner. First in the Tab chain, as it is first on the page.
    Row {
        z: 1
        anchors.top: parent.top
        anchors.topMargin: 14
        anchors.right: parent.right
        anchors.rightMargin: 28
        spacing: 8
        SearchCapsule {
            anchors.verticalCenter: parent.verticalCenter
            capsuleWidth: 220
        }
        GlassIconButton {
            objectName: "newMessageButton"
            anchors.verticalCenter: parent.verticalCenter
            symbol: "square.and.pencil"
            size: 28
            help: "New message (" + T.keys("\u2318N") + ")"
            onClicked: today.newMessage()
        }
    }

    Item {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 28

        Column {
            id: header
            visible: today.rowCount > 0
            y: 38
            width: parent.width
            spacing: 4
            Text {
                textFormat: Text.PlainText
                text: today.greeting
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.display
                color: T.textPrimary
            }
            Text {
                textFormat: Text.PlainText
                objectName: "dateLine"
                width: parent.width
                text: today.dateLine
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.reading
                color: T.textSecondary
                wrapMode: Text.WordWrap
            }
        }
        NScroll {
            visible: today.rowCount > 0
            anchors.top: header.bottom
            anchors.topMargin: 20
            anchors.bottom: agentLine.top
            width: parent.width
            contentHeight: cards.height + 16
            Column {
                id: cards
                width: parent.width
                spacing: 16
                NextUpCard {
                    visible: today.hasNextEvent
                    width: parent.width
                    today: today
                }
                Row {
                    width: parent.width
                    spacing: 16
                    NeedsYouCard {
                        id: needs
                        width: parent.width - 16 - 304
                        today: today
                    }
                    AgendaCard {
                        width: 304
                        today: today
                    }
                }
            }
        }
        AllClearView {
            visible: today.rowCount === 0
            anchors.top: parent.top
            anchors.bottom: agentLine.top
            width: parent.width
            today: today
        }
        AgentLine {
            id: agentLine
            width: parent.width
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 18
            today: today
        }
    }
}
