import QtQuick
import QtQuick.Controls
import Norl

// One row of a NorlMenu: its text in the body font and, at the right, the shortcut of its action,
// on the accent colour while highlighted.
MenuItem {
    id: root
    // The action's shortcut as this desktop writes it; empty for none.
    property string shortcutText: root.action && root.action.shortcut
                                           ? String(root.action.shortcut) : ""
    readonly property real keysWidth: shortcutText.length > 0 ? Math.ceil(keysMeasure.advanceWidth) + 24 : 0
    leftPadding: 10
    rightPadding: 10
    topPadding: 4
    bottomPadding: 4
    spacing: 0
    indicator: null
    arrow: null
    TextMetrics {
        id: titleMeasure
        font: T.body
        text: root.text
    }
    TextMetrics {
        id: keysMeasure
        font: T.body
        text: root.shortcutText
    }
    contentItem: Item {
        implicitWidth: Math.ceil(titleMeasure.advanceWidth) + root.keysWidth
        implicitHeight: titleMeasure.height
        Text {
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - root.keysWidth
            text: root.text
            textFormat: Text.PlainText
            font: T.body
            color: !root.enabled ? T.textTertiary : root.highlighted ? T.onAccent : T.textPrimary
            elide: Text.ElideRight
        }
        Text {
            objectName: "shortcut"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: root.shortcutText
            textFormat: Text.PlainText
            font: T.body
            color: root.highlighted && root.enabled ? T.onAccent : T.textTertiary
        }
    }
    background: Rectangle {
        implicitWidth: 190
        implicitHeight: 24
        radius: 5
        color: root.highlighted && root.enabled ? T.accent : "transparent"
    }
}
