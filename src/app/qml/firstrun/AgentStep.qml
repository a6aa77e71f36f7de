import QtQuick
import Norl

// The first run's assistant step: the chooser over the owner's client and level.
Column {
    id: root
    property AssistantModel assistant
    property string client: "claudeCode"
    property string level: "draft"
    signal clientChosen(string client)
    signal levelChosen(string level)
    spacing: 0

    StepTitle {
        title: "Let an assistant sort your inbox"
        paragraph: "Optional. It reads new mail, decides whose turn it is and says why, with the Claude or ChatGPT subscription you already have."
    }
    Item { width: 1; height: 16 }
    AssistantChooser {
        width: root.width
        model: root.assistant
        client: root.client
        level: root.level
        onClientChosen: chosen => root.clientChosen(chosen)
        onLevelChosen: chosen => root.levelChosen(chosen)
    }
    Item { width: 1; height: 12 }
    Text {
        textFormat: Text.PlainText
        width: root.width
        text: "Your mail is read by Claude or ChatGPT under your own account. Norl has no server of its own."
        Accessible.role: Accessible.StaticText
        Accessible.name: T.spoken([text])
        font: T.caption
        color: T.textSecondary
        wrapMode: Text.Wrap
    }
}
