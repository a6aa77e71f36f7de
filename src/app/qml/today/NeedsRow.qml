import QtQuick
import QtQuick.Controls
import Norl

// One row of the Your-turn card: who or what, why, a chip and a time. A conversation opens at
// once; a Today item opens its link on a second click.
Item {
    id: root
    property TodayState today
    // { id, kind, source, title, detail, why, hasWhy, chipText, chipTone, date }
    required property var row
    readonly property bool selected: App.ui !== null && App.ui.todaySelection === row.id
    readonly property bool isConversation: row.kind === "conversation"

    // The row's width less its fixed parts (margins, tile, title, time and the gaps between):
    // the detail and the chip share it. The chip takes at most half of it and a quarter of the
    // row, and is left out when that is too little to read, so the detail always keeps room.
    readonly property real sharedRoom: width - (12 + 24 + 12 + 150 + 12 + 8 + 8 + 34 + 12)
    readonly property real chipRoom: Math.min(width * 0.25, sharedRoom / 2)
    // The title keeps its 150 points while the row has them; in a narrow row (a small window, a
    // large scale) it elides short of the time rather than run over it.
    readonly property real titleWidth: Math.max(0, Math.min(150, width - (12 + 24 + 12 + 12 + 8 + 12) - trailing.width))

    objectName: "needsRow:" + row.id
    implicitHeight: 56
    height: 56
    Accessible.role: Accessible.Button
    // One element that reads all the row shows; its action opens the row at once.
    Accessible.name: T.spoken([row.title, row.detail, row.hasWhy ? row.why : "",
                               chip.visible ? row.chipText : "", time.text])
    Accessible.selected: selected
    Accessible.onSelectedChanged: ReaderFocus.tellSelected(root, root.Accessible.selected)
    Accessible.onPressAction: root.today.clickRow(root.row.id, true)
    // In the Tab chain; a click leaves the keyboard where it was, so focus here came by keys.
    activeFocusOnTab: true
    readonly property bool visualFocus: activeFocus
    readonly property bool leavesOnEscape: true
    // The card hands the keyboard on when the row leaves it.
    readonly property bool handsOnItsKeyboard: true
    // Return and Space act as a click; Escape gives the keyboard back to the card.
    Keys.onReturnPressed: root.today.clickRow(root.row.id, root.selected)
    Keys.onEnterPressed: root.today.clickRow(root.row.id, root.selected)
    Keys.onSpacePressed: root.today.clickRow(root.row.id, root.selected)
    Keys.onEscapePressed: root.parent.forceActiveFocus()
    // j/k and the arrows select rows: the selected one takes the keyboard, so a screen reader
    // hears it and Return and Tab go on from here.
    Connections {
        target: App.env
        function onSelectionStepped() {
            if (root.selected && root.visible && !root.activeFocus && !T.snapshotMode)
                root.forceActiveFocus(Qt.OtherFocusReason);
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: root.selected ? T.selected : hover.hovered ? T.hover : "transparent"
        FocusRing {
            shown: root.visualFocus
            inside: true
            controlRadius: 10
        }
    }
    HoverHandler {
        id: hover
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: function (mouse) {
            if (mouse.button === Qt.RightButton)
                menu.popup();
            else
                root.today.clickRow(root.row.id, root.selected);
        }
    }
    Row {
        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12
        SourceTile {
            anchors.verticalCenter: parent.verticalCenter
            source: root.row.source
            size: 24
        }
        Text {
            objectName: "title"
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            width: root.titleWidth
            horizontalAlignment: Text.AlignLeft
            text: root.row.title
            font: T.bodyM
            color: T.textPrimary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, root.width - 12 - 24 - 12 - root.titleWidth - 12 - 8 - trailing.width - 12)
            spacing: 2
            Text {
                textFormat: Text.PlainText
                width: parent.width
                horizontalAlignment: Text.AlignLeft
                text: root.row.detail
                font: T.body
                color: T.textPrimary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                visible: root.row.hasWhy
                horizontalAlignment: Text.AlignLeft
                text: root.row.why
                font: T.caption
                color: T.textSecondary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }
    Row {
        id: trailing
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Chip {
            id: chip
            objectName: "chip"
            anchors.verticalCenter: parent.verticalCenter
            // A long action label gives way before the title and the detail do.
            maximumWidth: root.chipRoom
            visible: root.row.chipText.length > 0 && root.chipRoom >= 48
            text: root.row.chipText
            tone: root.row.chipTone.length > 0 ? root.row.chipTone : "none"
        }
        Item {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(34, time.implicitWidth)
            height: time.implicitHeight
            TabularText {
                id: time
                anchors.right: parent.right
                text: root.today ? root.today.rowTime(root.row.date, App.env ? App.env.present : new Date()) : ""
                font: T.time
                color: T.textTertiary
            }
        }
    }
    NorlMenu {
        id: menu
        NorlMenuItem {
            text: "Open"
            onTriggered: root.today.openRow(root.row.id)
        }
        NorlMenuItem {
            text: root.today ? root.today.handoffMenuText : ""
            onTriggered: root.today.handOffRow(root.row.id)
        }
        NorlMenuItem {
            text: "Done"
            onTriggered: root.today.doneRow(root.row.id)
        }
        NorlMenuItem {
            visible: root.isConversation
            height: visible ? implicitHeight : 0
            text: "Not Mine"
            onTriggered: root.today.notMineRow(root.row.id)
        }
    }
}
