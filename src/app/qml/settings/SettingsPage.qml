import QtQuick
import Norl

// The frame of every settings page: the title and its sentence, the rows in a scroll area, and
// room for a footer of footerHeight that the page lays at its bottom and that stays put.
Item {
    id: root
    property string title
    property string subtitle
    default property alias content: column.data
    property real footerHeight: 0

    Column {
        id: header
        x: 24
        y: 20
        width: root.width - 48
        spacing: 2
        Text {
            text: root.title
            font: T.title
            color: T.textPrimary
        }
        Text {
            width: parent.width
            text: root.subtitle
            font: T.body
            color: T.textSecondary
            wrapMode: Text.Wrap
        }
    }
    NScroll {
        id: scroll
        anchors.top: header.bottom
        anchors.topMargin: 14
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: root.footerHeight
        contentHeight: column.implicitHeight + 20
        Column {
            id: column
            x: 24
            width: scroll.width - 48
        }
    }
}
