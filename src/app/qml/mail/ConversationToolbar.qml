import QtQuick
import Norl

// The open conversation's bar: the list toggle, previous and next, the position, and the acts.
Item {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    implicitHeight: 54
    // The acts give way before they reach the arrows, a step at a time: first their key hints,
    // then the titles that a symbol stands for, then one act after another into the More menu,
    // in this order. Each keeps its name and tool tip, and every act stays a key away.
    readonly property real room: width - leading.anchors.leftMargin - leading.width - 12
                                 - trailing.anchors.rightMargin
    readonly property MailButton turn: pane.state === "fyi" ? yourTurn : notMine
    readonly property var overflowOrder: [turn, handOff, later, done]
    readonly property int lastSqueeze: 2 + overflowOrder.length
    readonly property int squeeze: {
        for (let level = 0; level < lastSqueeze; ++level)
            if (needed(level) <= room)
                return level;
        return lastSqueeze;
    }
    // How many acts stand in the More menu at a squeeze.
    function movedAt(level) {
        return Math.max(0, level - 2);
    }
    readonly property int moved: movedAt(squeeze)
    function inMenu(button) {
        return overflowOrder.indexOf(button) < moved;
    }
    function needed(level) {
        const out = movedAt(level);
        let total = out > 0 ? more.implicitWidth : 0;
        let shown = out > 0 ? 1 : 0;
        for (let i = out; i < overflowOrder.length; ++i) {
            total += overflowOrder[i].widthAt(Math.min(level, 2));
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
            visible: !root.inMenu(handOff)
            squeeze: Math.min(root.squeeze, 2)
            agentClient: root.pane.handoffClient
            text: "Hand to " + root.pane.handoffName
            keys: "\u2318J"
            help: "Hand this conversation to your agent"
            onClicked: root.env.handOffSelection()
        }
        MailButton {
            id: later
            objectName: "later"
            visible: !root.inMenu(later)
            squeeze: Math.min(root.squeeze, 2)
            symbol: "clock"
            text: "Later"
            keys: "S"
            help: "Hide it until a time you choose"
            onClicked: root.env.ui.snoozeOpen = true
        }
        MailButton {
            id: yourTurn
            objectName: "yourTurn"
            squeeze: Math.min(root.squeeze, 2)
            visible: root.turn === yourTurn && !root.inMenu(yourTurn)
            text: "Your turn"
            keys: "Y"
            help: "Move it to Your turn. Norl stops setting this sender aside."
            onClicked: root.env.moveToYourTurn()
        }
        MailButton {
            id: notMine
            objectName: "notMine"
            squeeze: Math.min(root.squeeze, 2)
            visible: root.turn === notMine && !root.inMenu(notMine)
            text: "Not mine"
            keys: "N"
            help: "Set it aside. The second time for a sender, Norl remembers."
            onClicked: root.env.notMine()
        }
        MailButton {
            id: done
            objectName: "done"
            visible: !root.inMenu(done)
            squeeze: Math.min(root.squeeze, 2)
            symbol: "checkmark"
            text: "Done"
            keys: "E"
            onClicked: root.env.done()
        }
        PaperIconButton {
            id: more
            objectName: "more"
            anchors.verticalCenter: parent.verticalCenter
            visible: root.moved > 0
            symbol: "ellipsis"
            help: "More actions"
            Accessible.role: Accessible.ButtonMenu
            onClicked: root.openMore()
        }
    }

    // The acts that gave way, in the bar's own order, each under its title and key.
    function openMore() {
        moreMenu.byKeys = more.visualFocus;
        while (moreMenu.count > 0)
            moreMenu.takeItem(0).destroy();
        for (const button of [handOff, later, turn, done])
            if (inMenu(button))
                moreMenu.addItem(moreItem.createObject(null, { text: button.text, keys: button.keys, act: button }));
        moreMenu.popup(more, 0, more.height);
    }
    Component {
        id: moreItem
        NorlMenuItem {
            id: entry
            property string keys
            property MailButton act
            objectName: "more-" + act.objectName
            shortcutText: T.keys(keys)
            onTriggered: entry.act.clicked()
        }
    }
    NorlMenu {
        id: moreMenu
        objectName: "moreMenu"
        property bool byKeys: false
        // The keyboard that opened the menu comes back to More, shown there, unless what was
        // chosen put it on a control of its own.
        onClosed: {
            const now = root.Window.activeFocusItem;
            if (!byKeys || !more.visible || (now && now !== more && now.activeFocusOnTab))
                return;
            more.forceActiveFocus(Qt.TabFocusReason);
            more.focusReason = Qt.TabFocusReason;
        }
    }
}
