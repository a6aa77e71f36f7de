import QtQuick
import QtQuick.Controls
import Norl

// One row of a NorlMenu: its text in the body font, on the accent colour while highlighted.
MenuItem {
    id: root
    leftPadding: 10
    rightPadding: 10
    topPadding: 4
    bottomPadding: 4
    spacing: 0
    indicator: null
    arrow: null
    contentItem: Text {
        text: root.text
        font: T.body
        color: !root.enabled ? T.textTertiary : root.highlighted ? T.onAccent : T.textPrimary
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: 190
        implicitHeight: 24
        radius: 5
        color: root.highlighted && root.enabled ? T.accent : "transparent"
    }
}
