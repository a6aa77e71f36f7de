import QtQuick
import QtQuick.Controls
import Norl

// The main window: native decorations, the menu bar of the commands table, and the root view
// the shell places inside.
ApplicationWindow {
    id: window
    required property MenuCommands commands
    readonly property var titles: commands.titles
    readonly property var keys: commands.shortcuts
    signal settingsRequested()
    signal quitRequested()

    // What the menu-bar item and other windows look the main window up by.
    objectName: "main"
    title: "Norl"
    width: 1240
    height: 780
    color: T.window

    ToolTipStyle {}

    // F10 opens the menu bar's first menu; the arrows then walk the menus, Escape closes them.
    Shortcut {
        sequence: "F10"
        onActivated: {
            const first = bar.itemAt(0) as MenuBarItem;
            const menu = bar.menuAt(0);
            if (first && menu && !menu.visible)
                first.triggered();
        }
    }

    menuBar: MenuBar {
        id: bar
        // Drawn with the tokens like the rest of the window, so it follows the scheme.
        delegate: MenuBarItem {
            id: barItem
            leftPadding: 10
            rightPadding: 10
            topPadding: 4
            bottomPadding: 4
            contentItem: Text {
                text: barItem.text
                textFormat: Text.PlainText
                font: T.body
                color: barItem.highlighted ? T.onAccent : T.textPrimary
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitHeight: 24
                radius: 5
                color: barItem.highlighted ? T.accent : "transparent"
            }
        }
        background: Rectangle {
            implicitHeight: 28
            color: T.raised
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: T.separator
            }
        }
        NorlMenu {
            title: "File"
            Action { text: window.titles.newMessage; shortcut: window.keys.newMessage; onTriggered: window.commands.run("newMessage") }
            NorlMenuSeparator {}
            Action { text: "Settings…"; shortcut: "Ctrl+,"; onTriggered: window.settingsRequested() }
            NorlMenuSeparator {}
            Action { text: "Quit Norl"; shortcut: "Ctrl+Q"; onTriggered: window.quitRequested() }
        }
        NorlMenu {
            title: "Edit"
            Action { text: window.titles.undo; shortcut: window.keys.undo; onTriggered: window.commands.run("undo") }
            Action { text: window.titles.redo; shortcut: window.keys.redo; onTriggered: window.commands.run("redo") }
            NorlMenuSeparator {}
            Action { text: window.titles.find; shortcut: window.keys.find; onTriggered: window.commands.run("find") }
        }
        NorlMenu {
            title: "View"
            Action { text: window.titles.sidebar; shortcut: window.keys.sidebar; onTriggered: window.commands.run("sidebar") }
            Action { text: window.titles.conversationList; shortcut: window.keys.conversationList; onTriggered: window.commands.run("conversationList") }
        }
        NorlMenu {
            title: "Go"
            Action { text: window.titles.today; shortcut: window.keys.today; onTriggered: window.commands.run("today") }
            Action { text: window.titles.mail; shortcut: window.keys.mail; onTriggered: window.commands.run("mail") }
            Action { text: window.titles.calendar; shortcut: window.keys.calendar; onTriggered: window.commands.run("calendar") }
            NorlMenuSeparator {}
            Action { text: window.titles.next; shortcut: window.keys.next; onTriggered: window.commands.run("next") }
            Action { text: window.titles.previous; shortcut: window.keys.previous; onTriggered: window.commands.run("previous") }
            Action { text: window.titles.open; onTriggered: window.commands.run("open") }
            Action { text: window.titles.backToList; shortcut: window.keys.backToList; onTriggered: window.commands.run("backToList") }
        }
        NorlMenu {
            title: "Conversation"
            Action { text: window.titles.reply; shortcut: window.keys.reply; onTriggered: window.commands.run("reply") }
            Action { text: window.titles.done; shortcut: window.keys.done; onTriggered: window.commands.run("done") }
            Action { text: window.titles.later; shortcut: window.keys.later; onTriggered: window.commands.run("later") }
            Action { text: window.titles.notMine; shortcut: window.keys.notMine; onTriggered: window.commands.run("notMine") }
            NorlMenuSeparator {}
            Action { text: window.titles.handOff; shortcut: window.keys.handOff; onTriggered: window.commands.run("handOff") }
            Action { text: window.titles.send; shortcut: window.keys.send; onTriggered: window.commands.run("send") }
            NorlMenuSeparator {}
            Action { text: window.titles.moveToYourTurn; shortcut: window.keys.moveToYourTurn; onTriggered: window.commands.run("moveToYourTurn") }
            Action { text: window.titles.moveToTheirTurn; onTriggered: window.commands.run("moveToTheirTurn") }
            Action { text: window.titles.markUnread; onTriggered: window.commands.run("markUnread") }
        }
        NorlMenu {
            title: "Calendar"
            Action { text: window.titles.day; shortcut: window.keys.day; onTriggered: window.commands.run("day") }
            Action { text: window.titles.week; shortcut: window.keys.week; onTriggered: window.commands.run("week") }
            Action { text: window.titles.list; shortcut: window.keys.list; onTriggered: window.commands.run("list") }
            NorlMenuSeparator {}
            Action { text: window.titles.jumpToToday; shortcut: window.keys.jumpToToday; onTriggered: window.commands.run("jumpToToday") }
            Action { text: window.titles.previousRange; onTriggered: window.commands.run("previousRange") }
            Action { text: window.titles.nextRange; onTriggered: window.commands.run("nextRange") }
            NorlMenuSeparator {}
            Action { text: window.titles.newEvent; shortcut: window.keys.newEvent; onTriggered: window.commands.run("newEvent") }
        }
    }
}
