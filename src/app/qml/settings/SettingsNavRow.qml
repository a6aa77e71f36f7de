import QtQuick
import Norl

// A row of the settings sidebar: symbol, title, a count from 1 on, the chosen row marked.
Rectangle {
    id: root
    property string symbol
    property string title
    property int count: 0
    property bool selected: false
    signal activated()

    height: 30
    radius: 8
    color: selected ? T.sidebarSelected : hover.hovered ? T.hover : "transparent"
    Accessible.role: Accessible.Button
    Accessible.name: title

    Symbol {
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        name: root.symbol
        size: 13
        color: root.selected ? T.textPrimary : T.textSecondary
    }
    Text {
        x: 34
        anchors.verticalCenter: parent.verticalCenter
        text: root.title
        font: T.bodyM
        color: T.textPrimary
    }
    Text {
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        visible: root.count >= 1
        text: root.count
        font: T.caption
        color: T.textSecondary
    }
    HoverHandler {
        id: hover
    }
    TapHandler {
        onTapped: root.activated()
    }
}
