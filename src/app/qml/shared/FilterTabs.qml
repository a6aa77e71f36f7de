import QtQuick
import Norl

// A row of tabs with optional counts; a count shows only when above zero.
Row {
    id: root
    // Each option: { value, title, count } (count may be absent).
    property var options: []
    property var selection
    signal chose(var value)
    spacing: 4

    // The caller writes the choice back into what `selection` is bound to; assigning it here
    // would cut that binding, and the control would stop following changes made elsewhere.
    function choose(value) {
        chose(value);
    }
    // The tab beside the chosen one (step -1 or 1), or none at either end.
    function step(by) {
        const at = options.findIndex(o => o.value === selection);
        const next = at < 0 ? (by > 0 ? 0 : options.length - 1) : at + by;
        if (next >= 0 && next < options.length)
            choose(options[next].value);
    }

    // Tab reaches the row; the arrows choose within it (the key router leaves them to it) and
    // the chosen tab shows the ring.
    activeFocusOnTab: !T.snapshotMode
    readonly property bool takesArrows: true
    Keys.onLeftPressed: step(-1)
    Keys.onRightPressed: step(1)
    Accessible.role: Accessible.PageTabList

    // The keyboard stays on the row, so the reader's focus goes to the chosen tab: when the
    // keyboard comes to the row and each time the arrows choose another. The tabs are made again
    // with the choice, so this waits until they are.
    function followChosen() {
        if (!activeFocus)
            return;
        const at = options.findIndex(o => o.value === selection);
        const tab = at >= 0 ? tabs.itemAt(at) : null;
        if (tab)
            ReaderFocus.follow(tab);
    }
    onActiveFocusChanged: if (activeFocus) follower.restart()
    onSelectionChanged: follower.restart()
    Timer {
        id: follower
        interval: 0
        onTriggered: root.followChosen()
    }

    Repeater {
        id: tabs
        // Each tab gets what it shows and whom to tell, so it reads nothing outside itself.
        model: root.options.map(o => ({ value: o.value, title: o.title, count: o.count,
                                         selected: o.value === root.selection, owner: root }))
        delegate: Rectangle {
            id: tab
            required property var modelData
            readonly property bool selected: modelData.selected
            readonly property bool counted: (modelData.count ?? 0) > 0
            objectName: "tab-" + modelData.value
            implicitWidth: content.implicitWidth + 18
            implicitHeight: 26
            width: implicitWidth
            height: implicitHeight
            radius: height / 2
            color: selected ? T.control : "transparent"
            Accessible.role: Accessible.PageTab
            Accessible.name: T.spoken([modelData.title, counted ? String(modelData.count) : ""])
            Accessible.selected: selected
            Accessible.focused: selected && modelData.owner.activeFocus
            Accessible.onSelectedChanged: ReaderFocus.tellSelected(tab, tab.Accessible.selected)
            Accessible.onPressAction: tab.modelData.owner.choose(tab.modelData.value)

            FocusRing {
                shown: tab.selected && tab.modelData.owner.activeFocus
                controlRadius: tab.radius
            }

            Row {
                id: content
                anchors.centerIn: parent
                spacing: 5
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: tab.modelData.title
                    font: T.bodyM
                    color: tab.selected ? T.textPrimary : T.textSecondary
                }
                TabularText {
                    objectName: "count"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: tab.counted
                    text: tab.counted ? String(tab.modelData.count) : ""
                    font: T.caption
                    color: T.textTertiary
                }
            }
            TapHandler {
                onTapped: tab.modelData.owner.choose(tab.modelData.value)
            }
        }
    }
}
