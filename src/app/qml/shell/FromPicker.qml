import QtQuick
import QtQuick.Templates as Tpl
import Norl

// The sending account: "label · email" of the chosen account, a list of all of them below.
Item {
    id: root
    property var accounts: []
    property string accountId
    signal picked(string id)
    readonly property var chosen: {
        for (const a of accounts)
            if (a.id === accountId)
                return a;
        return accounts.length > 0 ? accounts[0] : null;
    }

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    // Tab reaches the picker; Space or Return opens its list, where the arrows move.
    activeFocusOnTab: !T.snapshotMode
    Accessible.role: Accessible.ComboBox
    // Named by what it picks, with the chosen account as its value.
    Accessible.name: "From"
    Accessible.description: T.spoken([label.text])
    Keys.onSpacePressed: list.open()
    Keys.onReturnPressed: list.open()
    Keys.onEnterPressed: list.open()
    PopupLabel {
        id: label
        text: root.chosen ? root.chosen.label + " \u00B7 " + root.chosen.email : ""
        FocusRing {
            shown: root.activeFocus
            controlRadius: label.radius
        }
    }
    TapHandler {
        enabled: !T.snapshotMode
        onTapped: list.open()
    }
    Tpl.Popup {
        id: list
        y: root.height + 4
        padding: 6
        focus: true
        // Sized by its entries, so its surface lies under all of them (the template popup has
        // no size of its own).
        contentWidth: entryColumn.implicitWidth
        contentHeight: entryColumn.implicitHeight
        implicitWidth: contentWidth + leftPadding + rightPadding
        implicitHeight: contentHeight + topPadding + bottomPadding
        // The keyboard starts on the chosen account and comes back to the picker on close.
        onOpened: {
            const at = Math.max(0, root.accounts.indexOf(root.chosen));
            const entry = entries.itemAt(at);
            if (entry)
                entry.forceActiveFocus(Qt.TabFocusReason);
        }
        onClosed: {
            // Unless a click outside put the keyboard on another control.
            const now = root.Window.activeFocusItem;
            if (root.visible && (!now || !now.activeFocusOnTab))
                root.forceActiveFocus(Qt.TabFocusReason);
        }
        background: Surface {
            kind: "raised"
            radius: 10
        }
        Column {
            id: entryColumn
            Repeater {
                id: entries
                model: root.accounts
                onItemAdded: function (index, item) {
                    item.clicked.connect(() => {
                        root.picked(root.accounts[index].id);
                        list.close();
                    });
                }
                delegate: Tpl.Button {
                    id: entry
                    required property var modelData
                    implicitWidth: entryText.implicitWidth + 20
                    implicitHeight: 26
                    Accessible.name: T.spoken([entryText.text])
                    Keys.onReturnPressed: entry.clicked()
                    Keys.onEnterPressed: entry.clicked()
                    Keys.onDownPressed: entry.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    Keys.onUpPressed: entry.nextItemInFocusChain(false).forceActiveFocus(Qt.TabFocusReason)
                    background: Rectangle {
                        radius: 6
                        color: entry.hovered || entry.visualFocus ? T.hover : "transparent"
                    }
                    contentItem: Item {}
                    Text {
                        id: entryText
                        textFormat: Text.PlainText
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        text: entry.modelData.label + " \u00B7 " + entry.modelData.email
                        font: T.body
                        color: T.textPrimary
                    }
                }
            }
        }
    }
}
