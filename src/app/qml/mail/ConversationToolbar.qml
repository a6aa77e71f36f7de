import QtQuick
import Norl

// The open conversation's bar: the list toggle, previous and next, the position, and the acts.
Item {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    implicitHeight: 54
    // The acts give way before they reach the arrows: first their key hints, then the titles
    // that a symbol stands for.
    readonly property real room: width - leading.anchors.leftMargin - leading.width - 12
                                 - trailing.anchors.rightMargin
    readonly property int squeeze: needed(0) <= room ? 0 : needed(1) <= room ? 1 : 2
    // Short of room even then (a narrow window, a large scale): the titles left elide, each
    // giving up an equal share, so no act runs over the arrows and the position.
    readonly property real titleCut: {
        const shortBy = needed(2) - room;
        if (shortBy <= 0)
            return 0;
        let titled = 0;
        for (const button of [handOff, later, yourTurn, notMine, done])
            if (button.visible && !button.hasMark)
                ++titled;
        return titled > 0 ? Math.ceil(shortBy / titled) : 0;
    }
    function needed(level) {
        let total = 0;
        let shown = 0;
        for (const button of [handOff, later, yourTurn, notMine, done]) {
            if (!button.visible)
                continue;
            total += button.widthAt(level);
            ++shown;
        }
        return total + Math.max(0, shown - 1) * trailing.spacing;
    }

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
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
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
            id: handOff
            objectName: "handOff"
            squeeze: root.squeeze
            titleCut: root.titleCut
            agentClient: root.pane.handoffClient
            text: "Hand to " + root.pane.handoffName
            keys: "\u2318J"
            help: "Hand this conversation to your agent"
            onClicked: root.env.handOffSelection()
        }
        MailButton {
            id: later
            objectName: "later"
            squeeze: root.squeeze
            titleCut: root.titleCut
            symbol: "clock"
            text: "Later"
            keys: "S"
            help: "Hide it until a time you choose"
            onClicked: root.env.ui.snoozeOpen = true
        }
        MailButton {
            id: yourTurn
            objectName: "yourTurn"
            squeeze: root.squeeze
            titleCut: root.titleCut
            visible: root.pane.state === "fyi"
            text: "Your turn"
            keys: "Y"
            help: "Move it to Your turn. Norl stops setting this sender aside."
            onClicked: root.env.moveToYourTurn()
        }
        MailButton {
            id: notMine
            objectName: "notMine"
            squeeze: root.squeeze
            titleCut: root.titleCut
            visible: root.pane.state !== "fyi"
            text: "Not mine"
            keys: "N"
            help: "Set it aside. The second time for a sender, Norl remembers."
            onClicked: root.env.notMine()
        }
        MailButton {
            id: done
            objectName: "done"
            squeeze: root.squeeze
            titleCut: root.titleCut
            symbol: "checkmark"
            text: "Done"
            keys: "E"
            onClicked: root.env.done()
        }
    }
}
