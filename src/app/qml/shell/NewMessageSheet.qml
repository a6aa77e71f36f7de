import QtQuick
import QtQuick.Controls
import Norl

// A message that starts a new conversation: From, To, Subject and the text.
Item {
    id: root
    // The sheet's heading, and its name to a screen reader.
    readonly property string title: "New message"
    property string accountId
    property string to
    property string subject
    property string bodyText
    readonly property bool hasAccounts: shell.accounts.length > 0
    readonly property bool canSend: shell.canSendNewMessage(to)

    implicitWidth: 560
    implicitHeight: column.implicitHeight + 40
    width: 560
    height: implicitHeight

    ShellState {
        id: shell
        env: App.env
    }
    Component.onCompleted: if (root.accountId.length === 0 && root.hasAccounts) root.accountId = shell.accounts[0].id

    function send() {
        App.commitComposition();
        if (root.canSend && App.env.sendNewMessage(root.accountId, root.to, root.subject, root.bodyText))
            App.ui.showNewMessage = false;
    }
    // Command-Return is the menu's Send, which asks the open sheet to send: a shortcut of the
    // sheet's own would share the key with it, and a shared key fires neither.
    Connections {
        target: App.env
        function onNewMessageSendAsked() { root.send(); }
    }
    Shortcut {
        sequence: "Ctrl+Enter"
        onActivated: root.send()
    }
    Shortcut {
        sequence: "Escape"
        onActivated: App.ui.showNewMessage = false
    }

    Column {
        id: column
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 12
        Text {
            textFormat: Text.PlainText
            text: root.title
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.headline
            color: T.textPrimary
        }
        Text {
            textFormat: Text.PlainText
            visible: !root.hasAccounts
            text: "Add an account in Settings to write mail."
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.body
            color: T.textSecondary
        }
        Row {
            visible: root.hasAccounts
            spacing: 8
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                width: 52
                text: "From"
                font: T.caption
                color: T.textSecondary
            }
            FromPicker {
                objectName: "fromPicker"
                anchors.verticalCenter: parent.verticalCenter
                accounts: shell.accounts
                accountId: root.accountId
                onPicked: function (id) { root.accountId = id; }
            }
        }
        SheetFieldRow {
            visible: root.hasAccounts
            width: column.width
            label: "To"
            NField {
                objectName: "toField"
                anchors.fill: parent
                placeholder: "ana@example.com, sam@example.org"
                label: "To"
                font: T.body
                value: root.to
                onTextChanged: root.to = text
                focusOnAppear: true
            }
        }
        SheetFieldRow {
            visible: root.hasAccounts
            width: column.width
            label: "Subject"
            NField {
                objectName: "subjectField"
                anchors.fill: parent
                placeholder: "Subject"
                font: T.body
                value: root.subject
                onTextChanged: root.subject = text
            }
        }
        Rectangle {
            visible: root.hasAccounts
            width: column.width
            height: Math.max(200, bodyField.height + 16)
            radius: 10
            color: T.control
            FocusRing {
                shown: bodyField.editing
                controlRadius: 10
            }
            NField {
                id: bodyField
                objectName: "bodyField"
                label: "Message"
                x: 8
                y: 8
                width: parent.width - 16
                font: T.reading
                vertical: true
                minLines: 9
                maxLines: 20
                value: root.bodyText
                onTextChanged: root.bodyText = text
            }
        }
        Item {
            width: column.width
            height: 30
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "Messages wait %1 seconds before they leave.".arg(shell.undoSeconds)
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.caption
                color: T.textTertiary
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                NorlButton {
                    objectName: "cancelButton"
                    kind: "paper"
                    text: "Cancel"
                    onClicked: App.ui.showNewMessage = false
                }
                Item {
                    implicitWidth: sendButton.implicitWidth
                    implicitHeight: sendButton.implicitHeight
                    SymbolTextButton {
                        id: sendButton
                        objectName: "sendButton"
                        anchors.fill: parent
                        kind: "prominent"
                        symbol: "paperplane"
                        text: "Send"
                        keyHint: "\u2318\u21B5"
                        enabled: root.canSend
                        onClicked: root.send()
                        Accessible.focused: sendStop.activeFocus
                        Accessible.description: enabled ? ""
                                              : !root.hasAccounts ? "Unavailable until you add an account."
                                              : "Unavailable until To holds an address."
                    }
                    OffButtonStop {
                        id: sendStop
                        objectName: "sendStop"
                        button: sendButton
                    }
                }
            }
        }
    }
}
