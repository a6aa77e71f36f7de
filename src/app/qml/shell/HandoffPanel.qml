import QtQuick
import Norl

// The last step before work goes to an agent: what it should do and which agent does it.
Item {
    id: root
    readonly property UIState ui: App.ui
    readonly property string title: ui ? ui.handoffRequestTitle : ""
    readonly property bool codex: ui !== null && ui.handoffClient === "codex"

    implicitWidth: 560
    implicitHeight: column.implicitHeight + 32
    width: 560
    height: implicitHeight

    ShellState {
        id: shell
        env: App.env
    }
    Surface {
        anchors.fill: parent
        kind: "raised"
        radius: 20
    }
    Column {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 12
        Item {
            width: parent.width
            height: 20
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                AgentMark {
                    anchors.verticalCenter: parent.verticalCenter
                    client: root.ui ? root.ui.handoffClient : ""
                    size: 13
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.codex ? "Hand to Codex" : "Hand to Claude"
                    font: T.headline
                    color: T.textPrimary
                }
            }
            KeyLabel {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "esc"
            }
        }
        Text {
            textFormat: Text.PlainText
            width: parent.width
            text: root.title
            font: T.body
            color: T.textSecondary
            wrapMode: Text.WordWrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        Rectangle {
            width: parent.width
            height: field.height + 20
            radius: 10
            color: T.control
            NField {
                id: field
                objectName: "instructionField"
                x: 10
                y: 10
                width: parent.width - 20
                placeholder: "What should it do?"
                font: T.reading
                vertical: true
                minLines: 2
                maxLines: 6
                focusOnAppear: true
                value: root.ui ? root.ui.handoffRequestInstruction : ""
                onTextChanged: if (root.ui && text !== root.ui.handoffRequestInstruction) root.ui.handoffRequestInstruction = text
            }
        }
        Item {
            width: parent.width
            height: Math.max(segmented.height, hint.height, handOff.height)
            Segmented {
                id: segmented
                Accessible.name: "Agent"
                anchors.verticalCenter: parent.verticalCenter
                options: [{ value: "claudeCode", title: "Claude Code" }, { value: "codex", title: "Codex" }]
                selection: root.ui ? root.ui.handoffClient : "claudeCode"
                onChose: function (value) { root.ui.handoffClient = value; }
            }
            Text {
                id: hint
                textFormat: Text.PlainText
                anchors.left: segmented.right
                anchors.leftMargin: 10
                anchors.right: handOff.left
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                text: App.env ? App.env.handoffHint : ""
                font: T.caption
                color: T.textTertiary
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            SymbolTextButton {
                id: handOff
                objectName: "handOffButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                kind: "prominent"
                barHeight: 28
                symbol: "sparkle"
                symbolSize: 11
                text: "Hand off"
                keyHint: "\u2318\u21B5"
                enabled: shell.hasHandoffInstruction
                onClicked: App.env.startHandoffRequest("")
            }
        }
    }
}
