import QtQuick
import Norl

// The conversation's messages from the last one someone else sent, the earlier ones folded.
Column {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    property Flickable scroller: null
    spacing: 18

    Item {
        id: fold
        objectName: "fold"
        visible: root.pane.hiddenCount >= 1
        enabled: root.pane.foldEnabled
        width: parent.width
        height: 18
        Text {
            id: foldLabel
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: root.pane.foldText
            font: T.caption
            color: T.textTertiary
        }
        Rectangle {
            anchors.left: foldLabel.right
            anchors.leftMargin: 10
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            height: 1
            color: T.separator
        }
        TapHandler {
            onTapped: root.env.ui.showEarlier = true
        }
    }
    Text {
        textFormat: Text.PlainText
        width: parent.width
        visible: !root.pane.hasMessages
        text: root.pane.snippet
        font: T.reading
        color: T.textPrimary
        lineHeightMode: Text.FixedHeight
        lineHeight: font.pixelSize + 5
        wrapMode: Text.WordWrap
    }
    Repeater {
        model: root.pane.messages
        delegate: MessageView {
            required property var modelData
            required property int index
            visible: index >= root.pane.firstVisible // qmllint disable unqualified
            width: root.width // qmllint disable unqualified
            env: root.env // qmllint disable unqualified
            message: modelData
            scroller: root.scroller // qmllint disable unqualified
        }
    }
}
