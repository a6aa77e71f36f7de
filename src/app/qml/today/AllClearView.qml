import QtQuick
import Norl

// Nothing waits on the owner: "All clear", the next meeting in one sentence and up to three
// meetings of today and tomorrow.
Item {
    id: root
    required property TodayState today
    readonly property var meetings: today.allClearMeetings

    // One part of the free height above, two below.
    Column {
        id: content
        width: parent.width
        y: Math.max(0, (root.height - height) / 3)
        spacing: 8
        Text {
            textFormat: Text.PlainText
            anchors.horizontalCenter: parent.horizontalCenter
            text: "All clear"
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.display
            color: T.textPrimary
        }
        Text {
            textFormat: Text.PlainText
            objectName: "allClearSentence"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, parent.width)
            horizontalAlignment: Text.AlignHCenter
            text: root.today.allClearSentence
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.reading
            color: T.textSecondary
            wrapMode: Text.WordWrap
        }
        Item {
            visible: root.meetings.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            width: 336
            height: visible ? card.height + 22 : 0
            Item {
                id: card
                y: 22
                width: 336
                height: list.height + 16
                Surface {
                    anchors.fill: parent
                    kind: "card"
                    radius: 20
                }
                Column {
                    id: list
                    x: 16
                    y: 8
                    width: parent.width - 32
                    Repeater {
                        model: root.meetings
                        onItemAdded: function (index, item) {
                            item.today = root.today;
                            item.width = Qt.binding(() => list.width);
                        }
                        delegate: AgendaRow {
                            required property var modelData
                            entry: modelData
                        }
                    }
                }
            }
        }
    }
}
