import QtQuick
import Norl

// A short text with a status dot; the dot is left out for the tone none.
Rectangle {
    id: root
    property string text
    property string tone: "none"
    // A long text elides at this width rather than pushing over what stands beside the chip.
    property real maximumWidth: 1e9
    readonly property real dotWidth: tone !== "none" ? 12 : 0

    implicitWidth: dotWidth + label.implicitWidth + 16
    implicitHeight: 22
    width: Math.min(implicitWidth, maximumWidth)
    height: implicitHeight
    radius: height / 2
    color: T.control
    Accessible.role: Accessible.StaticText
    Accessible.name: T.spoken([text])

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        StatusDot {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.tone !== "none"
            tone: root.tone
            size: 6
        }
        Text {
            id: label
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, root.width - 16 - root.dotWidth)
            elide: Text.ElideRight
            text: root.text
            font: T.captionM
            color: T.textPrimary
            maximumLineCount: 1
        }
    }
}
