import QtQuick
import Norl

// The Activity page: everything agents did, newest first, filtered by kind, with Review, Open and
// Undo where they fit.
SettingsPage {
    id: root
    readonly property var rows: activityModel.rows
    required property AppEnvironment env
    scrolls: false
    title: "Activity"
    subtitle: "Everything an agent did, newest first. Anything that changed your mail or calendar can be undone."

    ActivityModel {
        id: activityModel
        env: root.env
    }

    FilterTabs {
        x: -8
        options: activityModel.tabs
        Accessible.name: "Show"
        selection: activityModel.filter
        onChose: value => activityModel.filter = value
    }
    Item { width: 1; height: 6 }
    Text {
        textFormat: Text.PlainText
        visible: activityModel.rows.length === 0
        topPadding: 20
        bottomPadding: 20
        text: "Nothing yet."
        font: T.body
        color: T.textSecondary
    }
    Timer {
        id: followFocus
        interval: 0
        onTriggered: list.keepFocusInSight()
    }
    // Only the rows in view are made, so a long log opens at once.
    ListView {
        id: list
        width: parent.width
        height: Math.max(0, root.contentHeight - y)
        clip: true
        interactive: !T.snapshotMode
        boundsBehavior: Flickable.StopAtBounds
        // No row is current here: the view's own highlight would glide after the first row, and
        // the view gives its current row the keyboard whenever rows arrive, taking it from the
        // entry the owner is on.
        highlightFollowsCurrentItem: false
        currentIndex: -1
        // Entries that arrive above the one with the keyboard push it down: the list follows it,
        // so it stays in sight.
        onCountChanged: followFocus.restart()
        function keepFocusInSight() {
            const focused = list.Window.activeFocusItem;
            let inList = false;
            for (let i = focused; i && !inList; i = i.parent)
                inList = i === list.contentItem;
            if (!inList)
                return;
            const at = focused.mapToItem(list.contentItem, 0, 0);
            const index = list.indexAt(at.x, at.y);
            if (index >= 0)
                list.positionViewAtIndex(index, ListView.Contain);
        }
        // Rows kept by their entries' ids, so a new entry leaves the ones being read in place.
        // Each row carries the page's helper, so the row reads nothing outside itself.
        model: activityModel.shownRows
        delegate: ActivityRow {
            required property var fields
            width: ListView.view.width
            entry: Object.assign({ owner: activityModel }, fields) // qmllint disable unqualified
        }
    }
}
