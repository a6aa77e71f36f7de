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
    PopupLabel {
        id: label
        text: root.chosen ? root.chosen.label + " \u00B7 " + root.chosen.email : ""
    }
    TapHandler {
        enabled: !T.snapshotMode
        onTapped: list.open()
    }
    Tpl.Popup {
        id: list
        y: root.height + 4
        padding: 6
        background: Surface {
            kind: "raised"
            radius: 10
        }
        Column {
            Repeater {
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
                    background: Rectangle {
                        radius: 6
                        color: entry.hovered ? T.hover : "transparent"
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
