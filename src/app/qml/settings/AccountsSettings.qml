import QtQuick
import Norl

// The Accounts page: the mail accounts with their sync status, signing in again, removal, and
// adding Google and iCloud accounts.
SettingsPage {
    id: root
    readonly property var rows: accountsModel.rows
    required property AppEnvironment env
    property bool addingICloud: false
    property bool askingClientId: false
    property var removingAccount: null
    readonly property AccountsModel accounts: accountsModel

    title: "Accounts"
    subtitle: "Norl talks to your accounts straight from this computer. There is no server in between."

    AccountsModel {
        id: accountsModel
        env: root.env
    }
    AssistantModel {
        id: assistantModel
        env: root.env
    }

    function addGoogle() {
        if (accountsModel.addGoogle(false) === "askClient")
            root.askingClientId = true;
    }

    Repeater {
        // Rows kept by their accounts' ids: a status line that changes leaves the keyboard where
        // it is. Each row carries the page, so the row reads nothing outside itself.
        model: accountsModel.shownRows
        delegate: SettingsRow {
            id: row
            required property var fields
            readonly property var modelData: Object.assign({ page: root }, fields) // qmllint disable unqualified
            title: modelData.title
            detail: modelData.status
            leading: Item {
                width: 24
                height: 24
                AccountSquare {
                    anchors.centerIn: parent
                    accountColor: row.modelData.color
                    size: 10
                }
            }
            NorlButton {
                visible: row.modelData.needsSignIn
                kind: "prominent"
                barHeight: 28
                text: "Sign in again"
                onClicked: row.modelData.page.accounts.reconnect(row.modelData.id)
            }
            NorlButton {
                objectName: "remove-" + row.modelData.id
                kind: "paper"
                barHeight: 28
                text: "Remove"
                // Each row has one: the reader hears whose.
                Accessible.name: "Remove " + row.modelData.title
                enabled: row.modelData.page.accounts.removing.indexOf(row.modelData.id) < 0
                onClicked: row.modelData.page.removingAccount = row.modelData
            }
        }
    }
    Text {
        textFormat: Text.PlainText
        visible: !accountsModel.hasAccounts
        topPadding: 12
        bottomPadding: 12
        text: "No account yet."
        font: T.body
        color: T.textSecondary
    }
    Item { width: 1; height: 14 }
    Row {
        spacing: 8
        enabled: accountsModel.hasConnector && !accountsModel.busy && !accountsModel.isDemoLaunch
        SymbolButton {
            kind: "paper"
            barHeight: 28
            font: T.bodyM
            text: "Add a Google account"
            onClicked: root.addGoogle()
        }
        SymbolButton {
            kind: "paper"
            barHeight: 28
            font: T.bodyM
            text: "Add iCloud"
            onClicked: if (accountsModel.mayAddICloud()) root.addingICloud = true
        }
    }
    Item { width: 1; height: 10 }
    GoogleDataNotice {
        model: assistantModel
    }
    Row {
        visible: accountsModel.busy
        topPadding: 8
        spacing: 8
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: "Waiting for Google in your browser\u2026"
            font: T.caption
            color: T.textSecondary
        }
        NorlButton {
            kind: "plain"
            font: T.caption
            text: "Cancel"
            onClicked: accountsModel.cancelGoogle()
        }
    }
    Text {
        textFormat: Text.PlainText
        visible: accountsModel.isDemoLaunch
        topPadding: 8
        text: "Quit and open Norl without sample mode to add your accounts."
        font: T.caption
        color: T.textSecondary
    }

    SettingsSheet {
        parent: root
        open: root.addingICloud
        panelWidth: 420
        onDismissed: root.addingICloud = false
        SheetLoader {
            id: icloudLoader
            open: root.addingICloud
            file: "ICloudForm.qml"
            properties: ({ env: root.env, width: 380 })
        }
        Connections {
            target: icloudLoader.item
            ignoreUnknownSignals: true
            function onDone() { root.addingICloud = false; }
        }
    }
    SettingsSheet {
        parent: root
        open: root.askingClientId
        panelWidth: 480
        onDismissed: root.askingClientId = false
        SheetLoader {
            id: clientLoader
            open: root.askingClientId
            file: "GoogleClientSheet.qml"
            properties: ({ accounts: accountsModel, width: 440 })
        }
        Connections {
            target: clientLoader.item
            ignoreUnknownSignals: true
            function onDone(saved) {
                root.askingClientId = false;
                if (saved)
                    root.addGoogle();
            }
        }
    }
    SettingsConfirm {
        objectName: "removeConfirm"
        parent: root
        open: root.removingAccount !== null
        title: root.removingAccount ? "Remove " + root.removingAccount.label + " from Norl?" : ""
        message: "Its mail and calendars leave this computer. Nothing is deleted at the provider."
        onConfirmed: accountsModel.remove(root.removingAccount.id)
        onClosed: root.removingAccount = null
    }
}
