import QtQuick
import Norl

// The account scope: all accounts, or one account's conversations.
Item {
    id: root
    required property MailScreen screen
    implicitWidth: label.implicitWidth
    implicitHeight: 26
    Accessible.name: "Account scope"
    Accessible.role: Accessible.ButtonMenu
    // In the Tab chain (a click does not take the keyboard, so focus here came by keys); Space or
    // Return opens the menu.
    activeFocusOnTab: !T.snapshotMode
    readonly property bool visualFocus: activeFocus
    Keys.onSpacePressed: root.open()
    Keys.onReturnPressed: root.open()
    Keys.onEnterPressed: root.open()

    // Reaching past the label, so the ring keeps clear of its first letter.
    Item {
        anchors.fill: parent
        anchors.leftMargin: -6
        anchors.rightMargin: -6
        FocusRing {
            shown: root.visualFocus
            controlRadius: 6
        }
    }

    Row {
        id: label
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            textFormat: Text.PlainText
            objectName: "scopeLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: root.screen.scopeLabel
            font: T.body
            color: T.textSecondary
        }
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "chevron.down"
            size: 9
            color: T.textSecondary
        }
    }
    TapHandler {
        enabled: !T.snapshotMode
        onTapped: root.open()
    }

    // Built afresh at each opening from the loaded accounts.
    function open() {
        while (menu.count > 2)
            menu.takeItem(2).destroy();
        for (const item of root.screen.scopeItems)
            menu.addItem(accountItem.createObject(null, { text: item.title, accountId: item.id, screen: root.screen }));
        menu.popup(root, 0, root.height);
    }

    Component {
        id: accountItem
        NorlMenuItem {
            id: entry
            property string accountId
            property MailScreen screen
            onTriggered: entry.screen.chooseScope(entry.accountId)
        }
    }
    NorlMenu {
        id: menu

        NorlMenuItem {
            text: "All accounts"
            onTriggered: root.screen.chooseScope("")
        }
        NorlMenuSeparator {}
    }
}
