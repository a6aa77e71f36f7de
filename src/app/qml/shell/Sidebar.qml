import QtQuick
import QtQuick.Controls
import QtQuick.Templates as Tpl
import Norl

// The left column: places, accounts, and a footer naming the assistants.
Item {
    id: root
    implicitWidth: 232
    readonly property string place: App.ui ? App.ui.place : "today"

    ShellState {
        id: shell
        env: App.env
    }

    Column {
        id: top
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        // The title band.
        Item {
            width: parent.width
            height: 52
            FakeTrafficLights {
                x: 20
                y: 20
                visible: T.snapshotMode
            }
            SidebarToggle {
                anchors.right: parent.right
                anchors.rightMargin: 12
                y: 12
            }
        }
        Column {
            x: 12
            width: parent.width - 24
            spacing: 2
            NavRow {
                width: parent.width
                symbol: "sun.max"
                title: "Today"
                selected: root.place === "today"
                onClicked: App.env.goTo("today")
            }
            NavRow {
                width: parent.width
                symbol: "envelope"
                title: "Mail"
                count: shell.mailCount
                selected: root.place === "mail"
                onClicked: App.env.goTo("mail")
            }
            NavRow {
                width: parent.width
                symbol: "calendar"
                title: "Calendar"
                selected: root.place === "calendar"
                onClicked: App.env.goTo("calendar")
            }
        }
        Item {
            visible: shell.accounts.length > 0
            width: parent.width
            height: visible ? accountsLabel.height + 28 : 0
            SectionLabel {
                id: accountsLabel
                x: 22
                y: 22
                text: "Accounts"
            }
        }
        Column {
            id: accountRows
            visible: shell.accounts.length > 0
            x: 12
            width: parent.width - 24
            spacing: 0
            AllAccountsRow {
                visible: shell.accounts.length >= 2
                width: parent.width
                shell: shell
            }
            Repeater {
                model: shell.accounts
                onItemAdded: function (index, item) {
                    item.shell = shell;
                    item.width = Qt.binding(() => accountRows.width);
                }
                delegate: AccountRow {
                    required property var modelData
                    account: modelData
                }
            }
        }
    }

    // How far the search index is made again, while it is: above the footer, as long as it runs.
    Column {
        id: indexNote
        objectName: "searchIndexNote"
        readonly property string note: App.env ? App.env.searchIndexNote : ""
        readonly property int percent: {
            const m = /(\d+)%$/.exec(note);
            return m ? Number(m[1]) : 0;
        }
        visible: note.length > 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: footer.top
        anchors.leftMargin: 22
        anchors.rightMargin: 16
        anchors.bottomMargin: 10
        spacing: 5
        Accessible.role: Accessible.StaticText
        Accessible.name: note
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: indexNote.note
            font: T.caption
            color: T.textSecondary
            elide: Text.ElideRight
            maximumLineCount: 1
            Accessible.ignored: true
        }
        Rectangle {
            width: parent.width
            height: 3
            radius: 1.5
            color: T.control
            Accessible.ignored: true
            Rectangle {
                width: parent.width * indexNote.percent / 100
                height: parent.height
                radius: parent.radius
                color: T.accent
            }
        }
    }

    // The footer.
    Item {
        id: footer
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 22
        anchors.rightMargin: 16
        anchors.bottomMargin: 18
        height: 24

        Row {
            id: marks
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3
            SparkleMark {
                anchors.verticalCenter: parent.verticalCenter
                visible: shell.agentMarks.length === 0
                size: 12
            }
            Repeater {
                model: shell.agentMarks
                delegate: AgentMark {
                    required property string modelData
                    client: modelData
                    size: 11
                }
            }
        }
        Text {
            textFormat: Text.PlainText
            anchors.left: marks.right
            anchors.leftMargin: 8
            anchors.right: serverDot.left
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            text: shell.agentNamesLine
            font: T.caption
            color: T.textSecondary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Item {
            id: serverDot
            anchors.right: settingsButton.left
            anchors.rightMargin: shell.serverRunning ? 8 : 0
            anchors.verticalCenter: parent.verticalCenter
            width: shell.serverRunning ? 6 : 0
            height: 6
            StatusDot {
                visible: shell.serverRunning
                tone: "done"
                size: 6
                HoverHandler { id: dotHover }
                ToolTip.text: "The agent server is running"
                ToolTip.visible: dotHover.hovered
            }
        }
        Tpl.Button {
            id: settingsButton
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: 24
            implicitHeight: 24
            Accessible.name: "Settings"
            ToolTip.text: "Settings"
            ToolTip.visible: hovered
            onClicked: shell.openAssistantSettings()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            background: Item {
                FocusRing {
                    shown: settingsButton.visualFocus
                    controlRadius: 6
                }
            }
            contentItem: Item {
                Symbol {
                    anchors.centerIn: parent
                    name: "slider.horizontal.3"
                    size: 15
                    color: T.textSecondary
                }
            }
        }
    }
}
