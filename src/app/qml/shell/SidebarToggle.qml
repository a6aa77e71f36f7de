import QtQuick
import QtQuick.Controls
import QtQuick.Templates as Tpl
import Norl

// Hides or shows the sidebar; the main view moves the sidebar itself.
Tpl.Button {
    id: root
    readonly property bool collapsed: App.ui ? App.ui.sidebarCollapsed : false
    readonly property string label: collapsed ? "Show Sidebar" : "Hide Sidebar"

    implicitWidth: 26
    implicitHeight: 24
    Accessible.name: label
    ToolTip.text: label + " (" + T.keys("\u2303\u2318S") + ")"
    ToolTip.visible: hovered
    onClicked: if (App.ui) App.ui.sidebarCollapsed = !App.ui.sidebarCollapsed

    background: Item {
        FocusRing {
            shown: root.visualFocus
            controlRadius: 6
        }
    }
    contentItem: Item {
        Symbol {
            anchors.centerIn: parent
            name: "sidebar.left"
            size: 15
            color: T.textSecondary
        }
    }
}
