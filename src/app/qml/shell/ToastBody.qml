import QtQuick
import QtQuick.Templates as Tpl
import Norl

// The toast capsule: an icon, the message, an optional countdown and an optional Undo pill.
Item {
    id: root
    property string icon: "info.circle"
    property string iconTone: "neutral"
    property string text
    property string detail
    property string undoLabel
    signal undo()

    // The width of one line, from the parts' own widths: a capsule given less than that wraps
    // its message inside itself rather than drawing it over what lies beside.
    implicitWidth: 14 + symbol.width + row.spacing + message.implicitWidth
                   + (detailText.visible ? row.spacing + detailText.implicitWidth : 0)
                   + (pill.visible ? row.spacing + pill.implicitWidth : 0)
                   + (undoLabel.length > 0 ? 5 : 14)
    implicitHeight: Math.max(34, message.height + 16)

    Surface {
        anchors.fill: parent
        kind: "raised"
        radius: 17
    }
    Row {
        id: row
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Symbol {
            id: symbol
            anchors.verticalCenter: parent.verticalCenter
            name: root.icon
            size: 12
            color: T.tones[root.iconTone] ?? T.neutral
        }
        Text {
            id: message
            objectName: "toastText"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, implicitWidth - Math.max(0, root.implicitWidth - root.width))
            wrapMode: Text.Wrap
            text: root.text
            font: T.bodyM
            color: T.textPrimary
        }
        TabularText {
            id: detailText
            anchors.verticalCenter: parent.verticalCenter
            visible: root.detail.length > 0
            text: root.detail
            font: T.caption
            color: T.textTertiary
        }
        Tpl.Button {
            id: pill
            objectName: "undoPill"
            anchors.verticalCenter: parent.verticalCenter
            visible: root.undoLabel.length > 0
            implicitWidth: pillRow.implicitWidth + 20
            implicitHeight: 24
            onClicked: root.undo()
            background: Rectangle {
                radius: height / 2
                color: T.accentSoft
            }
            contentItem: Item {}
            Row {
                    id: pillRow
                    anchors.centerIn: parent
                    spacing: 5
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.undoLabel
                        font: T.bodyM
                        color: T.accent
                    }
                    Text {
                        textFormat: Text.PlainText
                        anchors.verticalCenter: parent.verticalCenter
                        text: T.keys("\u2318Z")
                        font: T.micro
                        color: T.accent
                        opacity: 0.7
                    }
            }
        }
    }
}
