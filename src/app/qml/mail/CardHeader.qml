import QtQuick
import Norl

// A card's first row: what it is on the left, whom it goes to on the right.
Item {
    id: root
    property string title
    property string recipients
    default property alias mark: leading.data
    implicitHeight: Math.max(leading.implicitHeight, titleText.implicitHeight, 18)

    Row {
        id: leading
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
    }
    Text {
        id: titleText
        textFormat: Text.PlainText
        objectName: "cardTitle"
        anchors.left: leading.right
        anchors.leftMargin: leading.children.length > 0 ? 8 : 0
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, root.width - leading.width - 8 - Math.min(to.implicitWidth, root.width / 2) - 8)
        text: root.title
        font: T.bodyS
        color: T.textPrimary
        elide: Text.ElideRight
        maximumLineCount: 1
    }
    Text {
        id: to
        textFormat: Text.PlainText
        objectName: "cardRecipients"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, root.width - titleText.x - titleText.width - 8)
        horizontalAlignment: Text.AlignRight
        text: root.recipients
        font: T.caption
        color: T.textTertiary
        elide: Text.ElideRight
        maximumLineCount: 1
    }
}
