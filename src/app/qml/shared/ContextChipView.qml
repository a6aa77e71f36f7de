import QtQuick
import Norl

// A short fact with the symbol of the source that supplied it.
Rectangle {
    id: root
    property string icon
    property string text

    implicitWidth: row.implicitWidth + 16
    implicitHeight: 22
    Accessible.role: Accessible.StaticText
    Accessible.name: T.spoken([text])
    width: implicitWidth
    height: implicitHeight
    radius: height / 2
    color: T.control

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: T.contextSymbol(root.icon)
            size: 10
            color: T.textSecondary
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            font: T.caption
            color: T.textSecondary
            maximumLineCount: 1
        }
    }
}
