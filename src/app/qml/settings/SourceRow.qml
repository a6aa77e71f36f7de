import QtQuick
import Norl

// One source on the Sources page: its row with the control that fits, and below it the waiting
// line, the GitHub code or the Slack switches.
Column {
    id: root
    // The row's values, with the page (page), the GitHub code (code) and hasConnector.
    property var source
    readonly property var page: source.page
    readonly property bool codeShown: source.block === "githubCode" && source.code.length > 0
    width: parent ? parent.width : implicitWidth

    SettingsRow {
        title: root.source.title
        detail: root.source.detail
        divider: root.source.divider
        leading: IconTile { symbol: root.source.symbol }
        SettingsMenu {
            visible: root.source.control === "connected"
            chip: "Connected"
            NorlMenuItem { text: "Disconnect"; onTriggered: root.page.sources.disconnectSource(root.source.kind) }
        }
        NorlButton {
            visible: root.source.control === "connect"
            kind: "paper"
            barHeight: 28
            text: "Connect"
            Accessible.name: "Connect " + root.source.title
            enabled: root.source.hasConnector
            onClicked: root.page.connecting = root.source.kind
        }
        Column {
            visible: root.source.control !== "connected" && root.source.control !== "connect"
            spacing: 4
            NorlButton {
                anchors.right: parent.right
                kind: "prominent"
                barHeight: 28
                text: "Connect " + root.source.title
                enabled: !root.source.signingIn && root.source.hasConnector
                onClicked: root.page.sources.signIn(root.source.kind)
            }
            NorlButton {
                anchors.right: parent.right
                kind: "link"
                font: T.caption
                text: root.source.kind === "granola" ? "Use a key instead" : "Use a token instead"
                enabled: !root.source.signingIn
                onClicked: root.page.connecting = root.source.kind
            }
        }
    }
    SlackToggles {
        visible: root.source.block === "slackToggles"
        sources: root.page.sources
    }
    Column {
        visible: root.source.block.length > 0 && root.source.block !== "slackToggles"
        width: root.width
        Row {
            x: 36
            spacing: 8
            bottomPadding: 10
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                visible: !root.codeShown
                text: root.source.block === "githubCode" ? "Asking GitHub for a code\u2026"
                    : "Waiting for " + root.source.title + " in your browser\u2026"
                font: T.caption
                color: T.textSecondary
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                visible: root.codeShown
                text: "Enter this code on GitHub:"
                font: T.caption
                color: T.textSecondary
            }
            TextEdit {
                textFormat: TextEdit.PlainText
                anchors.verticalCenter: parent.verticalCenter
                visible: root.codeShown
                readOnly: true
                selectByMouse: true
                text: root.source.code
                font.family: T.mono.family
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: T.textPrimary
            }
            NorlButton {
                visible: root.codeShown
                kind: "link"
                font: T.caption
                text: "Copy"
                onClicked: root.page.sources.copyCode()
            }
            NorlButton {
                visible: root.codeShown
                kind: "link"
                font: T.caption
                text: "Open GitHub"
                onClicked: root.page.sources.openGitHub()
            }
            NorlButton {
                kind: "plain"
                font: T.caption
                text: "Cancel"
                onClicked: root.page.sources.cancel(root.source.kind)
            }
        }
        HairlineDivider { width: parent.width }
    }
}
