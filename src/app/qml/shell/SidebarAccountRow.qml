import QtQuick
import QtQuick.Controls
import QtQuick.Templates as Tpl
import Norl

// A row of the sidebar's accounts: one account, or all of them together.
Tpl.Button {
    id: root
    property bool selected: false
    property string title
    property int count: 0
    property bool needsSignIn: false
    property string help
    default property alias mark: markBox.data

    implicitWidth: 208
    implicitHeight: 28
    Accessible.name: title
    // The count the row shows beside its name, read after it.
    Accessible.description: !root.needsSignIn && root.count > 0 ? String(root.count) : ""
    Accessible.selected: selected
    Accessible.onSelectedChanged: ReaderFocus.tellSelected(root, root.Accessible.selected)
    ToolTip.text: help
    ToolTip.visible: hovered && help.length > 0

    background: Rectangle {
        radius: 8
        color: root.selected ? T.sidebarSelected : "transparent"
        FocusRing {
            shown: root.visualFocus
            controlRadius: parent.radius
        }
    }
    contentItem: Item {}
    Item {
        anchors.fill: parent
        Row {
            anchors.left: parent.left
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            Item {
                id: markBox
                width: 18
                height: 18
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: root.title
                font: T.bodyM
                color: T.textPrimary
            }
        }
        Symbol {
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            visible: root.needsSignIn
            name: "exclamationmark.circle"
            size: 12
            color: T.needs
        }
        TabularText {
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            visible: !root.needsSignIn && root.count > 0
            text: String(root.count)
            font: T.caption
            color: T.textTertiary
        }
    }
}
