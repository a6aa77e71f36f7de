import QtQuick
import Norl

// One conversation of the whole-width list: account, who, subject and why, chip, time.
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
    required property string reasonLine
    property bool selected: false
    // The list has the keyboard: the selected row shows the ring.
    property bool keyboard: false
    // The context menu's owner, when the list has one.
    property var menu: null
    readonly property bool hover: hoverHandler.hovered
    readonly property string shownName: person.length > 0 ? person : subject

    objectName: "row-" + conversationId
    implicitHeight: 40
    Accessible.role: Accessible.Button
    Accessible.name: T.spoken([shownName, subject, reasonLine, chipText,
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
        radius: 10
        color: root.selected ? T.selected : root.hover ? T.hover : "transparent"
        FocusRing {
            shown: root.selected && root.keyboard
            controlRadius: 10
            inside: true
        }
    }
    Item {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12

        Item {
            id: mark
            width: 24
            height: parent.height
            AccountSquare {
                anchors.verticalCenter: parent.verticalCenter
                accountColor: root.accountColor.length > 0 ? root.accountColor : "work"
                size: 8
            }
        }
        Text {
            id: name
            textFormat: Text.PlainText
            objectName: "name"
            anchors.left: mark.right
            anchors.verticalCenter: parent.verticalCenter
            width: 150
            // A right-to-left name starts in the same column as any other.
            horizontalAlignment: Text.AlignLeft
            text: root.shownName
            font: root.unread ? T.bodyS : T.bodyM
            color: T.textPrimary
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Item {
            id: texts
            anchors.left: name.right
            anchors.right: chip.visible ? chip.left : time.left
            // The spacer before the chip or the time is at least 12.
            anchors.rightMargin: 12
            height: parent.height
            Text {
                id: subjectText
                textFormat: Text.PlainText
                objectName: "subject"
                anchors.verticalCenter: parent.verticalCenter
                // The subject keeps its width before the reason line gives way.
                width: Math.min(implicitWidth, texts.width)
                horizontalAlignment: Text.AlignLeft
                text: root.subject
                font: root.unread ? T.bodyS : T.bodyM
                color: T.textPrimary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                textFormat: Text.PlainText
                objectName: "reason"
                anchors.left: subjectText.right
                anchors.leftMargin: 6
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                horizontalAlignment: Text.AlignLeft
                text: root.reasonLine
                font: T.body
                color: T.textSecondary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        Chip {
            id: chip
            objectName: "chip"
            anchors.right: time.left
            anchors.verticalCenter: parent.verticalCenter
            visible: root.chipText.length > 0
            // A long label gives way before the name and the subject do.
            maximumWidth: Math.max(60, root.width * 0.25)
            text: root.chipText
            tone: root.chipTone.length > 0 ? root.chipTone : "none"
        }
        Item {
            id: time
            anchors.right: parent.right
            width: 44
            height: parent.height
            TabularText {
                objectName: "time"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: root.env.timeLabel(root.date, root.env.present)
                font: T.time
                color: T.textTertiary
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
