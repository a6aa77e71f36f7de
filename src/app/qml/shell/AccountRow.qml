import QtQuick
import Norl

// One account: limits the mail list to it, or, when it already does, to all accounts again.
SidebarAccountRow {
    id: root
    property ShellState shell
    // { id, label, email, color, needsSignIn, count }
    required property var account
    title: account.label
    count: account.count
    needsSignIn: account.needsSignIn
    help: needsSignIn ? account.label + " needs you to sign in again" : account.email
    selected: App.ui !== null && App.ui.place === "mail" && App.ui.accountScope === account.id
    onClicked: if (shell) shell.toggleAccount(account.id)

    AccountSquare {
        anchors.centerIn: parent
        accountColor: root.account.color
        size: 8
        Rectangle {
            anchors.centerIn: parent
            visible: root.needsSignIn
            width: 8
            height: 8
            radius: 2.4
            color: T.needs
        }
    }
}
