import QtQuick
import Norl

// "See it again": the preset times and "Pick a date…".
Item {
    id: root
    implicitWidth: 280
    implicitHeight: column.implicitHeight + 20
    width: 280
    height: implicitHeight

    ShellState {
        id: shell
        env: App.env
    }

    // The keyboard starts on the first choice; Up and Down move between the choices and stop at
    // either end, so no key leaves the panel for the list behind it.
    Timer {
        running: !T.snapshotMode
        interval: 0
        onTriggered: root.moveFocus(0)
    }
    // While it shows, the keyboard stays in it: a list behind it that lays itself out again (the
    // last row of a long one, brought into view) may ask for the keyboard after the panel took
    // it, and Return, the arrows and the letters would then act on the list unseen.
    Connections {
        target: root.Window.window
        enabled: !T.snapshotMode
        function onActiveFocusItemChanged() {
            if (root.visible && !root.holdsKeyboard())
                keepLater.restart();
        }
    }
    Timer {
        id: keepLater
        interval: 0
        onTriggered: root.keepKeyboard()
    }
    function holdsKeyboard() {
        for (let i = root.Window.activeFocusItem; i; i = i.parent)
            if (i === root)
                return true;
        return false;
    }
    function keepKeyboard() {
        if (root.visible && App.ui && App.ui.snoozeOpen && !App.ui.snoozeDatePicker && !root.holdsKeyboard())
            root.moveFocus(0);
    }
    Keys.onUpPressed: root.moveFocus(-1)
    Keys.onDownPressed: root.moveFocus(1)
    function choices() {
        const rows = [];
        for (let i = 0; i < column.children.length; ++i) {
            const item = column.children[i];
            if (item instanceof SnoozeRow && item.visible)
                rows.push(item);
        }
        return rows;
    }
    function moveFocus(delta) {
        const rows = root.choices();
        if (rows.length === 0)
            return;
        const at = rows.findIndex(row => row.activeFocus);
        const next = at < 0 ? 0 : Math.max(0, Math.min(rows.length - 1, at + delta));
        rows[next].forceActiveFocus(Qt.TabFocusReason);
    }
    Surface {
        anchors.fill: parent
        kind: "raised"
        radius: 20
    }
    Column {
        id: column
        x: 10
        y: 10
        width: parent.width - 20
        spacing: 2
        Text {
            textFormat: Text.PlainText
            leftPadding: 10
            rightPadding: 10
            bottomPadding: 6
            text: "See it again"
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.headline
            color: T.textPrimary
        }
        Repeater {
            model: shell.snoozeChoices
            onItemAdded: function (index, item) {
                item.width = Qt.binding(() => column.width);
            }
            delegate: SnoozeRow {
                required property var modelData
                label: modelData.label
                detail: modelData.detail
                onClicked: App.env.snoozeUntil(modelData.date)
            }
        }
        SnoozeRow {
            objectName: "pickDate"
            width: column.width
            label: "Pick a date\u2026"
            onClicked: {
                App.ui.snoozeOpen = false;
                App.ui.snoozeDatePicker = true;
            }
        }
    }
}
