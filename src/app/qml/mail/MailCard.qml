import QtQuick
import Norl

// The shell of the draft and outbox cards: rows 12 apart on paper, inside a rounded line.
Rectangle {
    id: root
    property color lineColor: T.separator
    property real lineWidth: 1
    default property alias rows: column.data

    implicitHeight: column.implicitHeight + 28
    radius: 14
    color: T.paper
    border.color: lineColor
    border.width: lineWidth

    Column {
        id: column
        x: 14
        y: 14
        width: root.width - 28
        spacing: 12
    }
}
