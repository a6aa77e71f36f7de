import QtQuick
import Norl

// "Join" with the video symbol, in the prominent style: the meeting link of an event.
NorlButton {
    id: root
    kind: "prominent"
    Accessible.name: "Join"
    horizontal: 12
    // The label row starts after the side padding.
    leftPadding: horizontal
    rightPadding: horizontal
    contentItem: Row {
        spacing: 5
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "video.fill"
            color: T.onAccent
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: "Join"
            font: T.bodyM
            color: T.onAccent
        }
    }
}
