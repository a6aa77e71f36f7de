import QtQuick
import Norl

// Removes the account limit of the mail list.
SidebarAccountRow {
    id: root
    required property ShellState shell
    title: "All accounts"
    help: "Mail from every account in one list"
    selected: App.ui !== null && App.ui.place === "mail" && App.ui.accountScope === ""
    count: shell.allAccountsCount
    onClicked: shell.showAllAccounts()

    Row {
        anchors.verticalCenter: parent.verticalCenter
        spacing: 1.5
        Repeater {
            model: root.shell.firstAccountColors
            delegate: AccountSquare {
                required property string modelData
                accountColor: modelData
                size: 4.5
            }
        }
    }
}
