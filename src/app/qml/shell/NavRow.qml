import QtQuick
import QtQuick.Templates as Tpl
import Norl

// One navigation row: a place of the sidebar, or a page of the settings window's list.
Tpl.Button {
    id: root
    property string symbol
    property string title
    // Shown only above 0; -1 for none.
    property int count: -1
    property bool selected: false

    implicitWidth: 208
    implicitHeight: 32
    Accessible.name: title
    // The count the row shows beside its name, read after it.
    Accessible.description: root.count > 0 ? String(root.count) : ""
    Accessible.selected: selected
    Accessible.onSelectedChanged: ReaderFocus.tellSelected(root, root.Accessible.selected)
    // A reader's Press goes where a click goes; the template's own press does not reach onClicked.
    Accessible.onPressAction: root.clicked()
    // Return goes where Space goes.
    Keys.onReturnPressed: root.clicked()
    Keys.onEnterPressed: root.clicked()

    background: Rectangle {
        radius: 8
        color: root.selected ? T.sidebarSelected : "transparent"
        FocusRing {
            shown: root.visualFocus
            controlRadius: parent.radius
        }
    }
    contentItem: Item {
        Row {
            anchors.left: parent.left
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 9
            Item {
                width: 18
                height: 18
                Symbol {
                    anchors.centerIn: parent
                    name: root.symbol
                    size: 14
                    color: T.textPrimary
                }
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: root.title
                font: T.bodyM
                color: T.textPrimary
            }
        }
        TabularText {
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            visible: root.count > 0
            text: String(root.count)
            font: T.caption
            color: T.textTertiary
        }
    }
}
