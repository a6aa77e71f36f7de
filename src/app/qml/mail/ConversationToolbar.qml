import QtQuick
import Norl

// The open conversation's bar: the list toggle, previous and next, the position, and the acts.
Item {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    implicitHeight: 54

    Row {
        id: leading
        anchors.left: parent.left
        anchors.leftMargin: 18
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: 2
        spacing: 6
        PaperIconButton {
            objectName: "toggleList"
            symbol: "sidebar.leading"
            help: T.keys(root.env.ui.mailListCollapsed ? "Show Conversation List (\u2303\u2318L)"
                                                      : "Hide Conversation List (\u2303\u2318L)")
            onClicked: root.pane.toggleList()
        }
        PaperIconButton {
            objectName: "previous"
            symbol: "chevron.left"
            help: "Previous (K)"
            enabled: root.pane.canGoBack
            opacity: enabled ? 1 : 0.35
            onClicked: root.env.moveSelection(-1)
        }
        PaperIconButton {
            objectName: "next"
            symbol: "chevron.right"
            help: "Next (J)"
            enabled: root.pane.canGoForward
            opacity: enabled ? 1 : 0.35
            onClicked: root.env.moveSelection(1)
        }
        TabularText {
            objectName: "position"
            anchors.verticalCenter: parent.verticalCenter
            visible: root.pane.positionText.length > 0
            text: root.pane.positionText
            font: T.caption
            color: T.textTertiary
        }
    }
    Row {
        id: trailing
        objectName: "actions"
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: leading.verticalCenter
        spacing: 6
        MailButton {
            objectName: "handOff"
            agentClient: root.pane.handoffClient
            text: "Hand to " + root.pane.handoffName
            keys: "\u2318J"
            help: "Hand this conversation to your agent"
            onClicked: root.env.handOffSelection()
        }
        MailButton {
            objectName: "later"
            symbol: "clock"
            text: "Later"
            keys: "S"
            help: "Hide it until a time you choose"
            onClicked: root.env.ui.snoozeOpen = true
        }
        MailButton {
            objectName: "yourTurn"
            visible: root.pane.state === "fyi"
            text: "Your turn"
            keys: "Y"
            help: "Move it to Your turn. Norl stops setting this sender aside."
            onClicked: root.env.moveToYourTurn()
        }
        MailButton {
            objectName: "notMine"
            visible: root.pane.state !== "fyi"
            text: "Not mine"
            keys: "N"
            help: "Set it aside. The second time for a sender, Norl remembers."
            onClicked: root.env.notMine()
        }
        MailButton {
            objectName: "done"
            symbol: "checkmark"
            text: "Done"
            keys: "E"
            onClicked: root.env.done()
        }
    }
}
