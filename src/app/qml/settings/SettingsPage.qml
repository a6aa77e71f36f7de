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
    // A page whose content scrolls by itself (a long list) gets the whole area instead.
    property bool scrolls: true
    // The height the content has when the page does not scroll it.
    readonly property real contentHeight: scroll.height
    // A control that goes away on its own action hands the keyboard to what takes its place.
    readonly property KeyboardKeeper keeper: KeyboardKeeper {
        region: root
    }
    // Places rows made since the last frame now, so a control of one can be brought into sight
    // at once (its row stands at the top until the column lays it out).
    function layOut() {
        column.forceLayout();
    }

    Column {
        id: header
        x: 24
        y: 20
        width: root.width - 48
        spacing: 2
        Text {
            textFormat: Text.PlainText
            text: root.title
            font: T.title
            color: T.textPrimary
        }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: root.subtitle
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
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
        contentHeight: root.scrolls ? column.implicitHeight + 20 : height
        interactive: root.scrolls && !T.snapshotMode
        Column {
            id: column
            x: 24
            width: scroll.width - 48
        }
    }
    // While more lies below, the last lines fade into the page and a hairline marks the edge,
    // so a row cut by the edge or the footer does not read as the page's end.
    Item {
        objectName: "moreBelow"
        visible: root.scrolls && scroll.contentY + scroll.height < scroll.contentHeight - 1
        anchors.left: scroll.left
        anchors.right: scroll.right
        anchors.bottom: scroll.bottom
        height: 28
        Rectangle {
            anchors.fill: parent
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(T.paper.r, T.paper.g, T.paper.b, 0) }
                GradientStop { position: 1; color: T.paper }
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: T.separator
        }
    }
}
