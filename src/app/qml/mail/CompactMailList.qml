import QtQuick
import Norl

// The narrow list beside an open conversation: the same rows, flat, without groups or footer.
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
        anchors.leftMargin: 18
        anchors.rightMargin: 12
        anchors.top: parent.top
        anchors.topMargin: 14
        height: 50 - 14
        Text {
            textFormat: Text.PlainText
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: "Mail"
            font: T.title
            color: T.textPrimary
        }
        PaperIconButton {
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
        anchors.leftMargin: 10
        anchors.top: header.bottom
        compact: true
        screen: root.screen
    }
    ListView {
        id: list
        objectName: "compactList"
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
        anchors.bottom: parent.bottom
        clip: true
        interactive: !T.snapshotMode
        boundsBehavior: Flickable.StopAtBounds
        spacing: 2
        // The selection is the owner's (the row of the selected conversation), never the view's
        // current item, whose unseen highlight would glide after it and redraw for seconds.
        currentIndex: -1
        highlightFollowsCurrentItem: false
        reuseItems: true
        model: MailGroupsModel {
            id: rows
            env: root.env
        }
        delegate: CompactRow {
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
    }
    ListFocusRing {
        listView: list
        listRows: rows
        selectedId: root.env.ui.selectedConversationId
    }
    RowScroller {
        id: scroller
        list: list
    }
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
            scroller.reveal(rows.rowOf(root.env.ui.selectedConversationId));
        }
    }
    // A list made anew (back from another place) starts at the open conversation, not at the
    // top with the open one out of sight: once, when it first has rows and room for them.
    property bool placed: false
    function placeAtSelection() {
        if (placed || list.count === 0 || list.height <= 0)
            return;
        placed = true;
        const row = rows.rowOf(root.env.ui.selectedConversationId);
        if (row >= 0)
            list.positionViewAtIndex(row, ListView.Contain);
    }
    Component.onCompleted: placeAtSelection()
    Connections {
        target: list
        function onCountChanged() {
            root.placeAtSelection();
        }
        function onHeightChanged() {
            root.placeAtSelection();
        }
    }
}
