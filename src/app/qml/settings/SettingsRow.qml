import QtQuick
import QtQuick.Layouts
import Norl

// One row of a settings page: an optional leading tile, the title over its detail (wrapping,
// never cut), and the trailing controls (the row's children); a hairline under it when divider is
// on.
Column {
    id: root
    property string title
    property string detail
    property bool divider: true
    property alias leading: leadingBox.data
    default property alias trailing: trailingBox.data

    width: parent ? parent.width : implicitWidth
    // A switch or menu of the row is named by the row's title, unless it has a name of its own.
    Component.onCompleted: {
        for (let i = 0; i < trailingBox.children.length; ++i) {
            const control = trailingBox.children[i];
            if (control.rowTitle !== undefined && control.rowTitle === "")
                control.rowTitle = Qt.binding(() => root.title);
        }
    }

    Item {
        width: root.width
        implicitHeight: Math.max(44, line.implicitHeight + 20)
        RowLayout {
            id: line
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            Row {
                id: leadingBox
                Layout.alignment: Qt.AlignVCenter
                visible: children.length > 0
            }
            Column {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                spacing: 2
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    text: root.title
                    Accessible.role: Accessible.StaticText
                    Accessible.name: T.spoken([text])
                    font: T.bodyM
                    color: T.textPrimary
                    elide: Text.ElideRight
                }
                Text {
                    textFormat: Text.PlainText
                    width: parent.width
                    visible: root.detail.length > 0
                    text: root.detail
                    Accessible.role: Accessible.StaticText
                    Accessible.name: T.spoken([text])
                    font: T.caption
                    color: T.textSecondary
                    wrapMode: Text.Wrap
                }
            }
            Row {
                id: trailingBox
                Layout.alignment: Qt.AlignVCenter
                Layout.leftMargin: 12 - line.spacing
                spacing: 8
                visible: children.length > 0
            }
        }
    }
    HairlineDivider {
        width: root.width
        visible: root.divider
    }
}
