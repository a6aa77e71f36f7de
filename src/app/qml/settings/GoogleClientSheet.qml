import QtQuick
import Norl

// Asks for the owner's own Google sign-in client when the program has none. done(true) once a
// client was saved, done(false) on Cancel; the caller stops showing it.
Column {
    id: root
    required property AccountsModel accounts
    property string clientId
    property string secret
    readonly property bool acceptable: accounts.clientAcceptable(clientId, secret)
    signal done(bool saved)

    width: 440
    spacing: 12

    function save() {
        root.accounts.saveGoogleClient(root.clientId, root.secret);
        root.done(true);
    }

    Text {
        textFormat: Text.PlainText
        text: "Your Google sign-in"
        font: T.headline
        color: T.textPrimary
    }
    Text {
        textFormat: Text.PlainText
        width: parent.width
        text: "Norl signs in with a desktop client you create once in Google Cloud. Paste its client ID and secret. They stay on this computer."
        font: T.body
        color: T.textSecondary
        wrapMode: Text.Wrap
    }
    FormField {
        objectName: "clientIdField"
        focusOnAppear: true
        width: parent.width
        label: "Client ID"
        placeholder: "1234-abcd.apps.googleusercontent.com"
        value: root.clientId
        onTextChanged: root.clientId = text
    }
    FormField {
        objectName: "clientSecretField"
        width: parent.width
        label: "Client secret"
        secure: true
        value: root.secret
        onTextChanged: root.secret = text
    }
    NorlButton {
        kind: "link"
        text: "How to create one"
        font: T.caption
        onClicked: root.accounts.openGoogleConsole()
    }
    Item {
        width: parent.width
        height: 30
        Row {
            anchors.right: parent.right
            spacing: 8
            NorlButton {
                kind: "paper"
                text: "Cancel"
                onClicked: root.done(false)
            }
            NorlButton {
                id: continueButton
                kind: "prominent"
                text: "Continue"
                enabled: root.acceptable
                onClicked: root.save()
            }
        }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible && root.acceptable
        onActivated: root.save()
    }
}
