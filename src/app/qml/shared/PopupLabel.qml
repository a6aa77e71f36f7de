import QtQuick
import Norl

// A capsule label with a chevron, for menus.
Rectangle {
    id: root
    property string text
    property bool onPaper: true

    implicitWidth: row.implicitWidth + 20
    implicitHeight: 26
    width: implicitWidth
    height: implicitHeight
    radius: height / 2
    color: onPaper ? T.control : T.glassControl

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.text
            font: T.bodyM
            color: T.textPrimary
        }
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "chevron.down"
            size: 9
            color: T.textSecondary
        }
    }
}
