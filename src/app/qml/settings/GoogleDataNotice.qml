import QtQuick
import Norl

// Where mail data goes, shown wherever a Google account is added; only "Privacy policy" is a link.
Text {
    id: root
    required property AssistantModel model
    width: parent ? parent.width : implicitWidth
    readonly property string sentence: "Norl keeps your mail and calendar on this computer and never sends them to us. They go only to Google, and to Claude, ChatGPT or another assistant if you turn one on."
    textFormat: Text.StyledText
    text: sentence + " <a href=\"privacy\">Privacy policy</a>"
    Accessible.role: Accessible.StaticText
    Accessible.name: sentence + " Privacy policy"
    linkColor: T.accent
    font: T.caption
    color: T.textSecondary
    wrapMode: Text.Wrap
    onLinkActivated: root.model.openPrivacy()
}
