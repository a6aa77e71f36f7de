import QtQuick
import QtQuick.Templates as Tpl
import Norl

// The search look-alike that opens the command bar.
Tpl.Button {
    id: root
    // On a paper surface rather than the window's glass (not named onPaper: QML would read that
    // as a signal handler and never set it).
    property bool paper: false
    property real capsuleWidth: 220

    implicitWidth: capsuleWidth
    implicitHeight: 28
    Accessible.name: "Search"
    Accessible.description: T.keys("\u2318K")
    onClicked: if (App.env) App.env.openCommandBar()

    // Flat on paper; the flat glass colour with a hairline elsewhere (glass is never drawn here).
    background: Rectangle {
        radius: height / 2
        color: root.paper ? T.control : T.glassControl
        border.width: root.paper ? 0 : 0.5
        border.color: T.strokeGlass
        FocusRing {
            shown: root.visualFocus
            controlRadius: parent.radius
        }
    }
    contentItem: Item {
        Row {
            anchors.left: parent.left
            anchors.leftMargin: 11
            anchors.verticalCenter: parent.verticalCenter
            spacing: 7
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "magnifyingglass"
                size: 12
                color: T.textSecondary
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "Search"
                font: T.body
                color: T.textSecondary
            }
        }
        Text {
            textFormat: Text.PlainText
            anchors.right: parent.right
            anchors.rightMargin: 11
            anchors.verticalCenter: parent.verticalCenter
            text: T.keys("\u2318K")
            font: T.caption
            color: T.textTertiary
        }
    }
}
