import QtQuick
import Norl

// Connects one source with a pasted token or key.
Column {
    id: root
    required property AppEnvironment env
    property string kind: "github"
    readonly property var help: connectModel.help
    signal done()

    spacing: 12

    SourceConnectModel {
        id: connectModel
        env: root.env
        kind: root.kind
        onConnected: root.done()
    }

    Text {
        textFormat: Text.PlainText
        text: root.help.title
        font: T.headline
        color: T.textPrimary
    }
    Text {
        textFormat: Text.PlainText
        width: parent.width
        visible: text.length > 0
        text: root.help.help
        font: T.body
        color: T.textSecondary
        wrapMode: Text.Wrap
    }
    FormField {
        focusOnAppear: true
        width: parent.width
        label: root.help.label
        secure: true
        value: connectModel.credential
        onTextChanged: connectModel.credential = text
    }
    NorlButton {
        visible: root.help.link.length > 0
        kind: "link"
        font: T.caption
        text: "Where to get it"
        onClicked: connectModel.openHelp()
    }
    Text {
        textFormat: Text.PlainText
        width: parent.width
        visible: connectModel.error.length > 0
        text: connectModel.error
        font: T.caption
        color: T.alert
        wrapMode: Text.Wrap
    }
    Item {
        width: parent.width
        height: 30
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: "It stays in your keyring."
            font: T.caption
            color: T.textTertiary
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            NorlButton {
                kind: "paper"
                text: "Cancel"
                onClicked: root.done()
            }
            NorlButton {
                kind: "prominent"
                text: connectModel.busy ? "Checking\u2026" : "Connect"
                enabled: !connectModel.busy && connectModel.credential.length > 0
                onClicked: connectModel.connectSource()
            }
        }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible && !connectModel.busy && connectModel.credential.length > 0
        onActivated: connectModel.connectSource()
    }
}
