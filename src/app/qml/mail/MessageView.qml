import QtQuick
import Norl

// One message: avatar, sender, time, the agent that sent it, the body and the attachments.
Item {
    id: root
    required property AppEnvironment env
    required property var message
    // The conversation's scroll view, which wheel events over an HTML body scroll.
    property Flickable scroller: null
    // The pane, for the line in place of a body not downloaded and its Try again.
    property ConversationPane pane: null
    readonly property bool bodyMissing: root.message.bodyMissing === true && root.pane !== null

    implicitHeight: Math.max(avatar.height, column.implicitHeight)

    // The body came while the keyboard was on its line: the body takes it where the line was.
    onBodyMissingChanged: {
        if (!root.bodyMissing && (lineText.activeFocus || again.activeFocus))
            bodyLater.start();
    }
    function bodyTakesKeyboard() {
        if (!root.bodyMissing)
            bodyText.forceActiveFocus(Qt.OtherFocusReason);
    }
    // Both act once the bindings of the change that started them have settled.
    Timer {
        id: bodyLater
        interval: 0
        onTriggered: root.bodyTakesKeyboard()
    }
    Timer {
        id: lineLater
        interval: 0
        onTriggered: root.lineChanged()
    }
    function lineChanged() {
        if (!lineText.activeFocus)
            return;
        if (again.visible)
            again.forceActiveFocus(Qt.OtherFocusReason);
        else
            ReaderFocus.follow(lineText);
    }

    Avatar {
        id: avatar
        initials: root.message.initials
        isMe: root.message.isFromMe
        size: 26
    }
    Column {
        id: column
        anchors.left: avatar.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        spacing: 6
        Row {
            visible: !root.message.unreadable
            height: 22
            spacing: 8
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: root.message.sender
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.bodyS
                color: T.textPrimary
            }
            TabularText {
                anchors.verticalCenter: parent.verticalCenter
                text: root.env.timeLabel(root.message.date, root.env.present)
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.time
                color: T.textTertiary
            }
            Chip {
                anchors.verticalCenter: parent.verticalCenter
                visible: root.message.sentBy.length > 0
                text: root.message.sentBy
                tone: "agent"
            }
        }
        Loader {
            width: parent.width
            active: root.message.html.length > 0
            visible: active
            sourceComponent: HTMLBody {
                env: root.env // qmllint disable unqualified
                html: root.message.html // qmllint disable unqualified
                sender: root.message.senderEmail // qmllint disable unqualified
                text: root.message.text // qmllint disable unqualified
                scroller: root.scroller // qmllint disable unqualified
            }
        }
        TextEdit {
            id: bodyText
            objectName: "bodyText"
            width: parent.width
            // A body not downloaded shows the line in its place (a partial text, such as a
            // server's snippet, stays above the line).
            visible: root.message.html.length === 0 && !(root.bodyMissing && text.length === 0)
            text: root.message.text
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: root.message.unreadable ? T.caption : T.reading
            color: root.message.unreadable ? T.textSecondary : T.textPrimary
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
        }
        // One quiet line: downloading, or why the body is not here with Try again. It is the
        // message's text for a reader. When the body comes the keyboard, if it was on the line,
        // stays where it was: on the body that replaced it.
        Flow {
            id: missingLine
            objectName: "bodyMissing"
            width: parent.width
            visible: root.bodyMissing
            spacing: 8
            Text {
                id: lineText
                objectName: "bodyLine"
                textFormat: Text.PlainText
                width: Math.min(implicitWidth, parent.width)
                text: root.pane ? root.pane.bodyLine : ""
                wrapMode: Text.WordWrap
                font: T.caption
                color: T.textSecondary
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                Accessible.focusable: true
                // Holds the keyboard while a Try again pressed by key downloads; the reader hears
                // the new sentence, and a failure gives the keyboard back to Try again.
                onTextChanged: if (activeFocus)
                    lineLater.start()
            }
            NorlButton {
                id: again
                objectName: "loadAgain"
                kind: "link"
                font: T.caption
                text: "Try again"
                visible: root.pane !== null && root.pane.canLoadAgain
                activeFocusOnTab: !T.snapshotMode
                Accessible.description: lineText.text
                onClicked: {
                    if (again.activeFocus)
                        lineText.forceActiveFocus(Qt.OtherFocusReason);
                    root.pane.loadAgain();
                }
            }
        }
        Flow {
            width: parent.width
            visible: root.message.attachments.length > 0
            spacing: 6
            Repeater {
                model: root.message.attachments
                delegate: Rectangle {
                    id: attachment
                    required property var modelData
                    readonly property bool downloading:
                        root.env.ui.downloadingAttachments.indexOf(modelData.id) >= 0 // qmllint disable unqualified
                    implicitWidth: label.implicitWidth + 16
                    Accessible.role: Accessible.Button
                    Accessible.name: T.spoken([attachment.modelData.filename])
                    Accessible.onPressAction: root.env.openAttachmentOf(root.message.id, attachment.modelData.id) // qmllint disable unqualified
                    height: 24
                    radius: 12
                    color: T.control
                    Row {
                        id: label
                        anchors.centerIn: parent
                        spacing: 5
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: !attachment.downloading
                            name: "paperclip"
                            size: 11
                            color: T.textSecondary
                        }
                        Spinner {
                            anchors.verticalCenter: parent.verticalCenter
                            visible: attachment.downloading
                            size: 12
                        }
                        Text {
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            text: attachment.modelData.filename
                            font: T.caption
                            color: T.textSecondary
                            maximumLineCount: 1
                        }
                    }
                    TapHandler {
                        onTapped: root.env.openAttachmentOf(root.message.id, attachment.modelData.id) // qmllint disable unqualified
                    }
                }
            }
        }
    }
}
