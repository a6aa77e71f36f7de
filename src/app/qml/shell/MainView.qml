import QtQuick
import QtQuick.Templates as Tpl
import Norl

// The main window after the first run: the sidebar beside the screen of the current place, the
// overlay layers over them (back to front: command bar, hand-off panel, snooze panel, assistant
// sheet, toast) and the two sheets.
Item {
    id: root
    readonly property UIState ui: App.ui
    readonly property bool collapsed: ui ? ui.sidebarCollapsed : false
    readonly property string place: ui ? ui.place : "today"
    // Overlays centre over the area right of the sidebar; scrims cover the whole window.
    readonly property real sidebarInset: collapsed ? 0 : 232
    // The width a panel over the content may take: a window smaller than usual (a small screen at
    // a large scale) narrows the panels rather than cutting them at its edge.
    readonly property real panelRoom: Math.max(0, width - sidebarInset - 2 * 16)
    readonly property bool conversationOpenInMail: place === "mail" && ui !== null && ui.conversationOpen
    readonly property bool listBesideConversation: conversationOpenInMail && !ui.mailListCollapsed

    implicitWidth: 1240
    implicitHeight: 780

    ShellState {
        id: shell
        env: App.env
    }

    // What a screen reader is told of changes the keyboard's focus does not show: the place the
    // owner switched to, the conversation opened (by its title).
    Announcer {}
    ConversationPane {
        id: opened
        env: App.env
        findOnly: true
    }
    Connections {
        target: root.ui
        enabled: !T.snapshotMode
        function onPlaceChanged() {
            const titles = { today: "Today", mail: "Mail", calendar: "Calendar" };
            ReaderFocus.announce(titles[root.ui.place] ?? "");
        }
        function onConversationOpenChanged() {
            if (!root.ui.conversationOpen)
                return;
            opened.conversationId = root.ui.selectedConversationId;
            ReaderFocus.announce(opened.subject);
        }
    }

    // The search index made again in the background: told as it starts and as it ends, not at
    // every step (the sidebar and the command bar show how far it is).
    readonly property bool indexing: App.env ? App.env.searchIndexNote.length > 0 : false
    onIndexingChanged: {
        if (!T.snapshotMode)
            ReaderFocus.announce(indexing ? "Indexing mail for search" : "Mail is indexed for search");
    }
    Component.onCompleted: {
        if (indexing && !T.snapshotMode)
            ReaderFocus.announce("Indexing mail for search");
    }

    WindowGlass {
        anchors.fill: parent
    }

    // 1. The sidebar and the screen of the place.
    Item {
        id: base
        anchors.fill: parent

        Item {
            id: sidebarBox
            width: root.collapsed ? 0 : 232
            height: parent.height
            clip: true
            Behavior on width {
                enabled: !T.snapshotMode
                NumberAnimation { duration: 200; easing.type: Easing.OutQuad }
            }
            Sidebar {
                objectName: "sidebar"
                width: 232
                height: parent.height
                x: sidebarBox.width - 232
                opacity: root.collapsed ? 0 : 1
                visible: sidebarBox.width > 0
                Behavior on opacity {
                    enabled: !T.snapshotMode
                    NumberAnimation { duration: 200; easing.type: Easing.OutQuad }
                }
            }
        }
        Item {
            id: screenBox
            readonly property bool inset: root.collapsed && root.place !== "today"
            anchors.left: sidebarBox.right
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.leftMargin: inset ? 8 : 0
            anchors.topMargin: inset ? 36 : 0

            // Each place's screen is made on its first showing and kept: a switch shows it again.
            PlaceLoader {
                objectName: "todayScreen"
                anchors.fill: parent
                place: "today"
                sourceComponent: todayComponent
            }
            Component {
                id: todayComponent
                TodayView {}
            }
            PlaceLoader {
                objectName: "mailScreen"
                anchors.fill: parent
                place: "mail"
                sourceComponent: mailComponent
            }
            Component {
                id: mailComponent
                MailView {
                    env: App.env
                }
            }
            PlaceLoader {
                objectName: "calendarScreen"
                anchors.fill: parent
                place: "calendar"
                sourceComponent: calendarComponent
            }
            Component {
                id: calendarComponent
                CalendarView {
                    env: App.env
                }
            }
        }
        SidebarToggle {
            x: 78
            y: 12
            visible: root.collapsed
        }
    }

    // 2. The command bar.
    Item {
        id: commandLayer
        objectName: "commandBarLayer"
        readonly property bool open: root.ui !== null && root.ui.commandBarOpen
        anchors.fill: parent
        visible: opacity > 0
        opacity: open ? 1 : 0
        Behavior on opacity {
            enabled: !T.snapshotMode
            NumberAnimation { duration: 160; easing.type: Easing.OutQuad }
        }
        Scrim {
            objectName: "commandBarScrim"
            anchors.fill: parent
            enabled: commandLayer.open
            onTapped: root.ui.commandBarOpen = false
        }
        Loader {
            active: commandLayer.open
            x: root.sidebarInset + (commandLayer.width - root.sidebarInset - width) / 2
            y: 84
            transformOrigin: Item.Top
            scale: commandLayer.open ? 1 : 0.98
            Behavior on scale {
                enabled: !T.snapshotMode
                NumberAnimation { duration: 160; easing.type: Easing.OutQuad }
            }
            sourceComponent: commandBarComponent
        }
    }

    // 3. The hand-off panel.
    Item {
        id: handoffLayer
        objectName: "handoffLayer"
        anchors.fill: parent
        visible: root.ui !== null && root.ui.hasHandoffRequest
        Scrim {
            objectName: "handoffScrim"
            anchors.fill: parent
            onTapped: shell.clearHandoffRequest()
        }
        Loader {
            active: handoffLayer.visible
            x: root.sidebarInset + (handoffLayer.width - root.sidebarInset - width) / 2
            y: (handoffLayer.height - height) / 2
            sourceComponent: handoffComponent
        }
    }

    // 4. The snooze panel, only while there is a conversation to snooze.
    Item {
        id: snoozeLayer
        objectName: "snoozeLayer"
        anchors.fill: parent
        visible: root.ui !== null && root.ui.snoozeOpen && shell.hasActionConversation
        // The keyboard goes back where it was once the panel closes: to the list, where the row
        // after the snoozed one has taken its place.
        property Item keyboardBefore: null
        onVisibleChanged: {
            if (visible) {
                keyboardBefore = Window.activeFocusItem;
                return;
            }
            const back = keyboardBefore;
            keyboardBefore = null;
            let inPanel = false;
            for (let i = Window.activeFocusItem; i; i = i.parent)
                inPanel = inPanel || i === snoozeLayer;
            const now = Window.activeFocusItem;
            if (back && back.visible && (!now || inPanel || now === Window.contentItem))
                back.forceActiveFocus(Qt.OtherFocusReason);
        }
        Scrim {
            objectName: "snoozeScrim"
            anchors.fill: parent
            onTapped: root.ui.snoozeOpen = false
        }
        Loader {
            active: snoozeLayer.visible
            x: root.sidebarInset + (snoozeLayer.width - root.sidebarInset - width) / 2
            y: (snoozeLayer.height - height) / 2
            sourceComponent: snoozeComponent
        }
    }

    // 5. The assistant sheet: only its scrim and its own buttons close it.
    Item {
        id: assistantLayer
        objectName: "assistantLayer"
        anchors.fill: parent
        visible: root.ui !== null && root.ui.assistantSheet
        Scrim {
            objectName: "assistantScrim"
            anchors.fill: parent
            onTapped: root.ui.assistantSheet = false
        }
        Loader {
            active: assistantLayer.visible
            x: root.sidebarInset + (assistantLayer.width - root.sidebarInset - width) / 2
            y: (assistantLayer.height - height) / 2
            sourceComponent: assistantComponent
        }
    }

    Component {
        id: assistantComponent
        AssistantSheet {
            env: App.env
            width: Math.min(600, root.panelRoom) // qmllint disable unqualified
            onCloseRequested: App.ui.assistantSheet = false
        }
    }
    Component {
        id: commandBarComponent
        CommandBar {
            width: Math.min(640, root.panelRoom) // qmllint disable unqualified
            // Below the bar's top, a margin kept at the window's foot.
            maxHeight: root.height - 84 - 16 // qmllint disable unqualified
        }
    }
    Component {
        id: handoffComponent
        HandoffPanel {
            width: Math.min(560, root.panelRoom) // qmllint disable unqualified
        }
    }
    Component {
        id: snoozeComponent
        SnoozePanel {}
    }

    // 6. The toast, above every scrim and panel.
    Item {
        id: toastLayer
        objectName: "toastLayer"
        anchors.fill: parent
        anchors.leftMargin: root.sidebarInset
        ToastHost {
            id: toast
            shell: shell
            width: root.listBesideConversation ? 336
                                               : Math.min(implicitWidth, parent.width - 2 * margin)
            anchors.bottom: parent.bottom
            anchors.bottomMargin: root.conversationOpenInMail && !root.listBesideConversation ? 70 : 22
            x: root.listBesideConversation ? 0 : (parent.width - width) / 2
        }
    }

    // The two sheets, each bound both ways to its flag and built afresh for every showing.
    SheetHost {
        open: root.ui !== null && root.ui.showNewMessage
        onClosed: root.ui.showNewMessage = false
        sheet: newMessageComponent
    }
    SheetHost {
        open: root.ui !== null && root.ui.snoozeDatePicker
        onClosed: root.ui.snoozeDatePicker = false
        sheet: snoozeDateComponent
    }
    Component {
        id: newMessageComponent
        NewMessageSheet {}
    }
    Component {
        id: snoozeDateComponent
        SnoozeDateSheet {}
    }
}
