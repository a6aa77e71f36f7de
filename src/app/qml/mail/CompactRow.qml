import QtQuick
import Norl

// One conversation of the narrow list: account, who, time; the subject; a chip.
Item {
    id: root
    required property AppEnvironment env
    required property string conversationId
    required property string subject
    required property string person
    required property string accountColor
    required property var date
    required property bool unread
    required property string state
    required property string chipText
    required property string chipTone
    property bool selected: false
    // The list has the keyboard: the selected row shows the ring.
    property bool keyboard: false
    property var menu: null
    readonly property bool hover: hoverHandler.hovered

    objectName: "compact-" + conversationId
    implicitHeight: column.implicitHeight + 18
    Accessible.role: Accessible.Button
    Accessible.name: T.spoken([person.length > 0 ? person : subject, subject, chipText,
                               env.timeLabel(date, env.present)])
    Accessible.onPressAction: root.open()
    // The reader follows the list's selection: the selected row is where its focus is while the
    // list has the keyboard.
    Accessible.selected: selected
    Accessible.onSelectedChanged: ReaderFocus.tellSelected(root, root.Accessible.selected)
    Accessible.focused: readerFocus
    readonly property bool readerFocus: selected && keyboard
    onReaderFocusChanged: if (readerFocus) ReaderFocus.follow(root)

    function open() {
        env.selectConversation(conversationId, true);
    }

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: root.selected ? T.selected : root.hover ? T.hover : "transparent"
        FocusRing {
            shown: root.selected && root.keyboard
            controlRadius: 12
            inside: true
        }
    }
    Column {
        id: column
        x: 12
        y: 9
        width: parent.width - 24
        spacing: 3
        Item {
            width: parent.width
            height: Math.max(name.implicitHeight, time.implicitHeight)
            AccountSquare {
                anchors.verticalCenter: parent.verticalCenter
                accountColor: root.accountColor.length > 0 ? root.accountColor : "work"
                size: 8
            }
            Text {
                id: name
                textFormat: Text.PlainText
                objectName: "name"
                x: 18
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 18 - time.width - 6
                // A right-to-left name starts in the same column as any other.
                horizontalAlignment: Text.AlignLeft
                text: root.person.length > 0 ? root.person : root.subject
                font: root.unread ? T.bodyS : T.bodyM
                color: T.textPrimary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            TabularText {
                id: time
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: root.env.timeLabel(root.date, root.env.present)
                font: T.time
                color: T.textTertiary
            }
        }
        Text {
            textFormat: Text.PlainText
            x: 18
            width: parent.width - 18
            horizontalAlignment: Text.AlignLeft
            text: root.subject
            font: T.body
            color: T.textSecondary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Item {
            visible: root.chipText.length > 0
            width: parent.width
            // From the text, not from visible: in a list out of sight visible reads false, and a
            // row made there (the list jumping to the selection behind an open conversation)
            // would be measured without its chip and leave the selected row out of view.
            height: root.chipText.length > 0 ? chip.height + 2 : 0
            Chip {
                id: chip
                x: 14
                y: 2
                maximumWidth: parent.width - 14
                text: root.chipText
                tone: root.chipTone.length > 0 ? root.chipTone : "none"
            }
        }
    }
    HoverHandler {
        id: hoverHandler
    }
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onTapped: root.open()
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        enabled: root.menu !== null
        onTapped: root.menu.show(root, root.conversationId, root.state)
    }
}
