import QtQuick
import Norl

// Connects an iCloud mail account with its address and an app-specific password. done() after a
// connection and on Cancel.
Column {
    id: root
    required property AppEnvironment env
    signal done()

    spacing: 12

    ICloudModel {
        id: formModel
        objectName: "icloudModel"
        env: root.env
        onConnected: root.done()
    }

    Column {
        width: parent.width
        spacing: 4
        Text {
            textFormat: Text.PlainText
            text: "Connect iCloud"
            font: T.headline
            color: T.textPrimary
        }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: "iCloud Mail refuses your Apple Account password. It needs an app-specific password, 16 letters like abcd-efgh-ijkl-mnop, and your @icloud.com address."
            font: T.body
            color: T.textSecondary
            wrapMode: Text.Wrap
        }
    }
    FormField {
        objectName: "appleAccount"
        focusOnAppear: true
        width: parent.width
        label: "Apple Account"
        placeholder: "name@icloud.com"
        value: formModel.email
        onTextChanged: formModel.email = text
    }
    FormField {
        objectName: "appPassword"
        width: parent.width
        label: "App-specific password"
        placeholder: "abcd-efgh-ijkl-mnop"
        secure: true
        value: formModel.password
        onTextChanged: formModel.password = text
    }
    NorlButton {
        kind: "link"
        text: "Create one at account.apple.com"
        font: T.caption
        onClicked: formModel.openAccountSite()
    }
    Text {
        textFormat: Text.PlainText
        width: parent.width
        visible: formModel.showHint
        text: "This doesn't look like an app-specific password. Those are 16 letters in four groups, like abcd-efgh-ijkl-mnop. Your Apple Account password won't work here."
        font: T.caption
        color: T.textSecondary
        wrapMode: Text.Wrap
    }
    Text {
        objectName: "signInError"
        textFormat: Text.PlainText
        width: parent.width
        visible: formModel.error.length > 0
        text: formModel.error
        // Read out as it appears (each try clears it first), wherever the keyboard is.
        Accessible.role: Accessible.Notification
        Accessible.name: T.spoken([text])
        font: T.caption
        color: T.alert
        wrapMode: Text.Wrap
    }
    Item {
        width: parent.width
        height: 28
        Row {
            anchors.right: parent.right
            spacing: 8
            NorlButton {
                kind: "paper"
                barHeight: 28
                text: "Cancel"
                onClicked: root.done()
            }
            NorlButton {
                kind: "prominent"
                barHeight: 28
                text: formModel.busy ? "Checking\u2026" : "Connect"
                enabled: formModel.canConnect
                onClicked: formModel.connectAccount()
            }
        }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible && formModel.canConnect
        onActivated: formModel.connectAccount()
    }
}
