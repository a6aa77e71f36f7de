import QtQuick
import Norl

// The whole-width list: header, whose-turn tabs, the conversations in day groups, the footer.
Item {
    id: root
    required property AppEnvironment env
    required property MailScreen screen
    property var menu: null
    // Whether its list holds the keyboard.
    readonly property bool hasKeyboard: list.activeFocus
    // Gives its list the keyboard, as when it comes into sight in the other list's place.
    function takeKeyboard() {
        list.forceActiveFocus(Qt.OtherFocusReason);
    }

    Item {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 20
        anchors.rightMargin: 14
        anchors.top: parent.top
        anchors.topMargin: 14
        height: 50 - 14

        Text {
            id: title
            textFormat: Text.PlainText
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: "Mail"
            font: T.title
            color: T.textPrimary
        }
        ScopeMenu {
            anchors.left: title.right
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            screen: root.screen
        }
        SearchCapsule {
            id: search
            objectName: "mailSearch"
            anchors.right: compose.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            paper: true
            capsuleWidth: 232
        }
        PaperIconButton {
            id: compose
            objectName: "newMessage"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            symbol: "square.and.pencil"
            help: T.keys("New message (\u2318N)")
            onClicked: root.screen.newMessage()
        }
    }
    MailFilters {
        id: filters
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.top: header.bottom
        anchors.topMargin: 2
        screen: root.screen
    }
    EmptyFilter {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: filters.bottom
        anchors.topMargin: 8
        anchors.bottom: footer.top
        visible: root.screen.rowCount === 0
        screen: root.screen
    }
    ListView {
        id: list
        objectName: "mailList"
        Accessible.role: Accessible.List
        Accessible.name: "Conversations"
        // Tab reaches the list; the arrows and Return then act on its selection as anywhere.
        activeFocusOnTab: !T.snapshotMode
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.top: filters.bottom
        anchors.topMargin: 8
        anchors.bottom: footer.top
        visible: root.screen.rowCount > 0
        clip: true
        interactive: !T.snapshotMode
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: true
        // The selection is the owner's (the row of the selected conversation), never the view's
        // current item, whose unseen highlight would glide after it and redraw for seconds.
        currentIndex: -1
        highlightFollowsCurrentItem: false
        model: MailGroupsModel {
            id: groups
            env: root.env
        }
        section.property: "group"
        section.delegate: Item {
            required property string section
            width: ListView.view.width
            height: label.implicitHeight + 14
            SectionLabel {
                id: label
                x: 20
                y: 10
                text: parent.section
            }
        }
        delegate: MailRow {
            width: ListView.view.width
            env: root.env // qmllint disable unqualified
            selected: conversationId === root.env.ui.selectedConversationId // qmllint disable unqualified
            // A hidden list may keep the keyboard (the full list behind an open conversation):
            // its rows then mark nothing for a reader.
            keyboard: list.activeFocus && list.visible // qmllint disable unqualified
            menu: root.menu // qmllint disable unqualified
        }
        footer: Item {
            height: 12
        }
        // Mail that arrives above the selected row pushes it down: while the list has the
        // keyboard, the row is brought back into sight.
        onCountChanged: if (list.activeFocus && !T.snapshotMode) revealAgain.restart()
    }
    Timer {
        id: revealAgain
        interval: 0
        onTriggered: scroller.reveal(groups.rowOf(root.env.ui.selectedConversationId))
    }
    ListFocusRing {
        listView: list
        listRows: groups
        selectedId: root.env.ui.selectedConversationId
    }
    RowScroller {
        id: scroller
        list: list
    }
    // A notch moves three rows.
    WheelScroll {
        view: list
        line: 40
    }
    // j/k and the arrows step through this list: it takes the keyboard, so a screen reader hears
    // the row they select and Return and Tab go on from here, not from where the pointer left it.
    Connections {
        target: root.env
        function onSelectionStepped() {
            if (list.visible && !list.activeFocus && !T.snapshotMode)
                list.forceActiveFocus(Qt.OtherFocusReason);
        }
    }
    Connections {
        target: root.env.ui
        function onSelectedConversationIdChanged() {
            scroller.reveal(groups.rowOf(root.env.ui.selectedConversationId));
        }
    }
    MailFooter {
        id: footer
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        screen: root.screen
    }
}
