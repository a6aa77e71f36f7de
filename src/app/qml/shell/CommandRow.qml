import QtQuick
import QtQuick.Templates as Tpl
import Norl

// One entry of the command bar: a section title, or a row (conversation, event, hand-off, older
// mail) with the highlight behind it.
Item {
    id: root
    // { kind: "header", name } or { index, kind, selected, name, line, time, color, client }
    required property var entry
    readonly property bool header: entry.kind === "header"
    signal performed(int index)

    implicitHeight: header ? headerText.implicitHeight + 14 : 30
    // A row reads as one element; a section title reads as its label.
    Accessible.role: header ? Accessible.Grouping : Accessible.ListItem
    Accessible.name: header ? "" : T.spoken([entry.name ?? "", entry.line ?? "",
                                             timeText.visible ? timeText.text : "",
                                             cap.visible ? T.keys(cap.text) : ""])
    Accessible.selected: entry.selected === true
    Accessible.onSelectedChanged: ReaderFocus.tellSelected(root, root.Accessible.selected)
    // Set by the bar while the keys move the highlight: the reader's focus is on this row, the
    // keyboard stays in the field.
    property bool readerFocus: false
    Accessible.focused: readerFocus
    Accessible.onPressAction: if (!header) root.performed(root.entry.index)
    height: implicitHeight

    SectionLabel {
        id: headerText
        visible: root.header
        x: 10
        y: 10
        text: root.entry.name
    }
    Rectangle {
        visible: !root.header
        anchors.fill: parent
        radius: 8
        color: root.entry.selected === true ? T.selected : "transparent"
    }
    MouseArea {
        enabled: !root.header
        anchors.fill: parent
        onClicked: root.performed(root.entry.index)
    }
    Row {
        visible: !root.header
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Item {
            width: 16
            height: 16
            anchors.verticalCenter: parent.verticalCenter
            AccountSquare {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.entry.kind === "conversation"
                accountColor: root.entry.color ?? "work"
                size: 8
            }
            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.entry.kind === "event" || root.entry.kind === "serverSearch"
                name: root.entry.kind === "event" ? "calendar" : "magnifyingglass"
                size: 13
                color: T.textSecondary
            }
            AgentMark {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.entry.kind === "handOff"
                client: root.entry.client ?? ""
                size: 12
            }
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: root.entry.kind === "handOff" || root.entry.kind === "serverSearch" ? 180 : 140
            text: root.entry.name ?? ""
            font: T.bodyM
            color: T.textPrimary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: root.width - 10 - 16 - 6 - (root.entry.kind === "handOff" || root.entry.kind === "serverSearch" ? 180 : 140) - 6 - 8 - trailing.width - 10
            text: root.entry.line ?? ""
            font: T.body
            color: T.textSecondary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
    Item {
        id: trailing
        visible: !root.header
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: root.entry.kind === "handOff" ? cap.implicitWidth : timeText.implicitWidth
        height: 16
        TabularText {
            id: timeText
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: root.entry.kind === "conversation" || root.entry.kind === "event"
            text: root.entry.time ?? ""
            font: root.entry.kind === "event" ? T.caption : T.time
            color: T.textTertiary
        }
        KeyCap {
            id: cap
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: root.entry.kind === "handOff"
            text: "\u2318J"
        }
    }
}
