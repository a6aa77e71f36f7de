import QtQuick
import Norl

// One message: avatar, sender, time, the agent that sent it, the body and the attachments.
Item {
    id: root
    required property AppEnvironment env
    required property var message
    // The conversation's scroll view, which wheel events over an HTML body scroll.
    property Flickable scroller: null

    implicitHeight: Math.max(avatar.height, column.implicitHeight)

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
            objectName: "bodyText"
            width: parent.width
            visible: root.message.html.length === 0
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
