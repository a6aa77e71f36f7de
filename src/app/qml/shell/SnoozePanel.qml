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
            leftPadding: 10
            rightPadding: 10
            bottomPadding: 6
            text: "See it again"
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
