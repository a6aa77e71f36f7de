import QtQuick
import Norl

// A person's initials in a circle; the owner's own monogram for the owner.
Rectangle {
    id: root
    property string initials
    property bool isMe: false
    property real size: 28

    width: size
    height: size
    radius: size / 2
    color: isMe ? T.control : T.accentSoft

    Text {
        textFormat: Text.PlainText
        anchors.centerIn: parent
        text: root.isMe ? T.ownerMonogram : root.initials
        font.family: T.body.family
        font.pixelSize: Math.round(root.size * 0.36)
        font.weight: Font.DemiBold
        color: root.isMe ? T.textSecondary : T.accent
    }
}
