import QtQuick
import QtQuick.Controls
import Norl

// The secondary-click menu of a conversation row, built afresh at each opening from the row's
// copy of the conversation and the current settings.
NorlMenu {
    id: root
    required property MailScreen screen
    property string conversationId
    objectName: "conversationMenu"

    // Opens the menu for a row's conversation at the row.
    function show(row: Item, id: string, state: string) {
        conversationId = id;
        while (count > 0)
            takeItem(0).destroy();
        for (const entry of screen.menuItems(state)) {
            if (entry.id === "separator")
                addItem(separator.createObject(null));
            else
                addItem(action.createObject(null, { text: entry.title, actionId: entry.id, owner: root }));
        }
        popup(row, row.width / 3, row.height);
    }

    Component {
        id: separator
        NorlMenuSeparator {}
    }
    Component {
        id: action
        NorlMenuItem {
            id: item
            property string actionId
            property Menu owner
            objectName: "menu-" + actionId
            onTriggered: {
                const menu = item.owner as ConversationContextMenu;
                menu.screen.menuAction(item.actionId, menu.conversationId);
            }
        }
    }
}
