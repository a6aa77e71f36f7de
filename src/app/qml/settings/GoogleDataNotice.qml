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
    // The link as the keyboard and a reader reach it: a Tab stop of its own over the notice,
    // ringed while it has the keyboard; Return or Space opens it as a click does.
    Item {
        objectName: "privacyLink"
        anchors.fill: parent
        activeFocusOnTab: !T.snapshotMode
        Accessible.role: Accessible.Link
        Accessible.name: "Privacy policy"
        Accessible.onPressAction: root.model.openPrivacy()
        Keys.onReturnPressed: root.model.openPrivacy()
        Keys.onEnterPressed: root.model.openPrivacy()
        Keys.onSpacePressed: root.model.openPrivacy()
        FocusRing {
            shown: parent.activeFocus
            controlRadius: 4
        }
    }
}
