import QtQuick
import Norl

// A short text with a status dot; the dot is left out for the tone none.
Rectangle {
    id: root
    property string text
    property string tone: "none"

    implicitWidth: row.implicitWidth + 16
    implicitHeight: 22
    width: implicitWidth
    height: implicitHeight
    radius: height / 2
    color: T.control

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
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            font: T.captionM
            color: T.textPrimary
            maximumLineCount: 1
        }
    }
}
