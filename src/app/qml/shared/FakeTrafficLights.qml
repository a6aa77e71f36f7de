import QtQuick

// The three window buttons, drawn, for screenshots only.
Row {
    spacing: 8
    Repeater {
        model: ["#ff5f57", "#febc2e", "#28c840"]
        delegate: Rectangle {
            required property string modelData
            width: 12
            height: 12
            radius: 6
            color: modelData
        }
    }
}
