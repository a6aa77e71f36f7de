import QtQuick
import Norl

// The offer to let an assistant sort the inbox. It never closes itself: both buttons end by
// calling closeRequested, and the presenter decides what that does.
Surface {
    id: root
    required property AppEnvironment env
    property string client: "claudeCode"
    property string level: "draft"
    signal closeRequested()

    kind: "raised"
    radius: 20
    width: 600
    height: column.implicitHeight + 48

    AssistantModel {
        id: assistantModel
        env: root.env
    }
    // Each time it comes on screen: the hand-off program and the routine's level.
    Component.onCompleted: {
        root.client = assistantModel.settingsClient;
        root.level = assistantModel.settingsLevel;
    }

    Column {
        id: column
        x: 24
        y: 24
        width: root.width - 48
        spacing: 12
        Text {
            textFormat: Text.PlainText
            text: "Let an assistant sort your inbox"
            font: T.headline
            color: T.textPrimary
        }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: "Optional. It reads new mail, decides whose turn it is and says why, with the Claude or ChatGPT subscription you already have."
            font: T.body
            color: T.textSecondary
            wrapMode: Text.Wrap
        }
        AssistantChooser {
            width: parent.width
            model: assistantModel
            client: root.client
            level: root.level
            onClientChosen: chosen => root.client = chosen
            onLevelChosen: chosen => root.level = chosen
        }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: "Your mail is read by Claude or ChatGPT under your own account. Norl has no server of its own."
            font: T.caption
            color: T.textSecondary
            wrapMode: Text.Wrap
        }
        Item {
            width: parent.width
            height: 30
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "It runs while Norl is open. Stop it any time in Settings."
                font: T.caption
                color: T.textTertiary
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                NorlButton {
                    objectName: "notNow"
                    kind: "glass"
                    text: "Not now"
                    onClicked: {
                        assistantModel.notNow();
                        root.closeRequested();
                    }
                }
                NorlButton {
                    id: turnOn
                    objectName: "turnOn"
                    kind: "prominent"
                    text: "Turn on"
                    // The revision is compared, not just read: a read whose value is unused is
                    // dropped, and the button would not follow the model's first refresh.
                    enabled: assistantModel.revision >= 0 && assistantModel.canTurnOn(root.client)
                    onClicked: {
                        assistantModel.turnOn(root.client, root.level);
                        root.closeRequested();
                    }
                }
            }
        }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: turnOn.enabled && root.visible
        onActivated: turnOn.clicked()
    }
}
