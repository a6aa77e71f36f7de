import QtQuick
import Norl

// One summary line and the single keys the list answers to.
Item {
    id: root
    required property MailScreen screen
    implicitHeight: 40

    Text {
        textFormat: Text.PlainText
        objectName: "footerText"
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.right: hints.left
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        text: root.screen.footerText
        font: T.caption
        color: T.textTertiary
        elide: Text.ElideRight
    }
    Row {
        id: hints
        anchors.right: parent.right
        anchors.rightMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 14
        Repeater {
            model: root.screen.footerHints
            delegate: Row {
                id: hint
                required property var modelData
                spacing: 4
                Repeater {
                    model: hint.modelData.keys
                    delegate: KeyCap {
                        required property string modelData
                        anchors.verticalCenter: parent.verticalCenter
                        text: modelData
                    }
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: hint.modelData.label
                    font: T.caption
                    color: T.textTertiary
                }
            }
        }
    }
}
