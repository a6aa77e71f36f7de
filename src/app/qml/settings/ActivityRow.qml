import QtQuick
import Norl

// One entry of the Activity page: time, the agent's tile, the summary (struck through once
// undone), the held chip, and what the entry offers.
Column {
    id: root
    property var entry
    width: parent ? parent.width : implicitWidth

    Item {
        width: root.width
        height: Math.max(44, summary.implicitHeight + 20)
        Text {
            id: time
            textFormat: Text.PlainText
            width: 38
            anchors.verticalCenter: parent.verticalCenter
            text: root.entry.time
            font: T.time
            color: T.textTertiary
        }
        IconTile {
            id: tile
            anchors.left: time.right
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            symbol: "sparkle"
            agent: true
        }
        Text {
            id: summary
            textFormat: Text.PlainText
            anchors.left: tile.right
            anchors.leftMargin: 12
            anchors.right: trailing.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: root.entry.summary
            // The entry is read as one line: its time, what happened and its note.
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([root.entry.time, text, root.entry.note])
            font.family: T.body.family
            font.pixelSize: T.body.pixelSize
            font.strikeout: root.entry.undone
            color: root.entry.undone ? T.textTertiary : T.textPrimary
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
        }
        Row {
            id: trailing
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            Chip {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.entry.held
                text: "Held for you"
                tone: "needs"
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                visible: root.entry.note.length > 0
                text: root.entry.note
                font: T.caption
                color: T.textTertiary
            }
            NorlButton {
                visible: root.entry.review || root.entry.reviewEvent
                kind: "link"
                font: T.captionM
                text: "Review"
                onClicked: root.entry.review ? root.entry.owner.openConversation(root.entry.target)
                                             : root.entry.owner.openEvent(root.entry.target)
            }
            NorlButton {
                visible: root.entry.open
                kind: "link"
                font: T.captionM
                text: "Open"
                // Named for what it opens: a page of rows each with its own Open.
                Accessible.name: T.spoken([text, root.entry.summary])
                onClicked: root.entry.owner.openConversation(root.entry.target)
            }
            NorlButton {
                visible: root.entry.undo
                kind: "link"
                font: T.captionM
                text: "Undo"
                onClicked: root.entry.owner.undo(root.entry.id)
            }
        }
    }
    HairlineDivider { width: root.width }
}
