import QtQuick
import Norl

// The Assistant page: the two assistants and the routine, the hand-off program, the sending rules,
// the hand-off servers, the instructions, the connected agents and the agent server.
SettingsPage {
    id: root
    required property AppEnvironment env
    property string connecting: ""
    property bool editingInstructions: false
    property bool showSessions: false
    property bool choosing: false
    // The server ticked from the keys: its chip, made again, takes the keyboard back.
    property string serverWithKeyboard
    // The client whose connect sheet the owner left without connecting: the agent the sheet made
    // goes again, and the client's "Connect", made again, takes the keyboard back.
    property string connectWithKeyboard
    readonly property var page: agentsModel.page
    readonly property AgentsModel agents: agentsModel
    readonly property AssistantModel assistant: assistantModel

    title: "Assistant"
    subtitle: "The assistant that works in your mail and calendar. It runs on this computer, on your own subscription."

    AgentsModel {
        id: agentsModel
        env: root.env
    }
    AssistantModel {
        id: assistantModel
        env: root.env
    }

    Repeater {
        // Rows kept by their programs, so an agent at work leaves the routine's menu open. Each
        // row carries the page, so the row reads nothing outside itself.
        model: agentsModel.assistantRows
        delegate: SettingsRow {
            id: assistantRow
            required property var fields
            readonly property var modelData: Object.assign({ page: root }, fields) // qmllint disable unqualified
            title: modelData.name
            detail: modelData.detail
            divider: modelData.divider
            leading: IconTile { symbol: "sparkle"; agent: true }
            SettingsMenu {
                visible: assistantRow.modelData.control === "levelMenu"
                text: assistantRow.modelData.levelLabel
                NorlMenuItem { text: "Sort only"; onTriggered: assistantRow.modelData.page.agents.setRoutineLevel("read") }
                NorlMenuItem { text: "Sort and draft"; onTriggered: assistantRow.modelData.page.agents.setRoutineLevel("draft") }
                NorlMenuItem { text: "Send"; onTriggered: assistantRow.modelData.page.agents.setRoutineLevel("send") }
            }
            NorlButton {
                visible: assistantRow.modelData.control === "turnOn"
                kind: "paper"
                barHeight: 28
                text: "Turn on"
                // Each assistant has one: the reader hears whose.
                Accessible.name: "Turn on " + assistantRow.modelData.name
                onClicked: assistantRow.modelData.page.agents.turnOnFor(assistantRow.modelData.client)
            }
            AssistantStatusControl {
                visible: assistantRow.modelData.control === "statusControl"
                model: assistantRow.modelData.page.assistant
                client: assistantRow.modelData.client
                programName: assistantRow.modelData.name
                status: assistantRow.modelData.status
            }
        }
    }

    Item {
        visible: root.page.problem.sentence !== undefined
        width: parent.width
        height: visible ? problemLine.implicitHeight + 16 : 0
        Row {
            id: problemLine
            y: 8
            width: parent.width
            spacing: 8
            StatusDot {
                y: 5
                tone: "needs"
                size: 6
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width - 150
                text: root.page.problem.sentence ?? ""
                font: T.caption
                color: T.textSecondary
                wrapMode: Text.Wrap
            }
            NorlButton {
                visible: (root.page.problem.button ?? "").length > 0
                kind: "paper"
                barHeight: 26
                text: root.page.problem.button ?? ""
                onClicked: agentsModel.performProblem()
            }
        }
    }

    SettingsRow {
        title: "Run it with"
        detail: "Sorts your mail and starts when you press Ctrl+J on a conversation. The second menu is what Ctrl+J may do. It never sends: you read the draft and send it."
        SettingsMenu {
            text: root.page.runWithLabel
            NorlMenuItem { text: root.page.runWithItems[0].text; onTriggered: agentsModel.chooseRunWith("claudeCode") }
            NorlMenuItem { text: root.page.runWithItems[1].text; onTriggered: agentsModel.chooseRunWith("codex") }
            NorlMenuSeparator {}
            NorlMenuItem { text: "Look again"; onTriggered: agentsModel.lookAgain() }
        }
        SettingsMenu {
            // The row's second menu: its own name, so a reader tells it from the first.
            rowTitle: "What Ctrl+J may do"
            text: root.page.handoffLevelLabel
            NorlMenuItem { text: "Read only"; onTriggered: agentsModel.setHandoffLevel("read") }
            NorlMenuItem { text: "Sort and draft"; onTriggered: agentsModel.setHandoffLevel("draft") }
        }
    }

    SectionLabel { topPadding: 16; bottomPadding: 4; text: "Routine" }
    SettingsRow {
        title: "Sort new mail as it arrives"
        detail: root.page.routineDetail
        NorlSwitch {
            id: routineSwitch
            checked: root.page.routineOn
            enabled: root.page.hasRoutine
            onToggled: on => {
                if (agentsModel.switchRoutine(on))
                    root.choosing = true;
                // The switch shows on only once the routine has stored it.
                routineSwitch.checked = Qt.binding(() => root.page.routineOn);
            }
        }
    }

    SectionLabel { topPadding: 16; bottomPadding: 4; text: "Rules" }
    SettingsRow {
        title: "Ask me before anything is sent"
        detail: root.page.askDetail
        NorlSwitch {
            id: askSwitch
            checked: root.page.askBeforeSend
            onToggled: on => {
                agentsModel.setAskBeforeSend(on);
                askSwitch.checked = Qt.binding(() => root.page.askBeforeSend);
            }
        }
    }
    SettingsRow {
        title: "People who are new wait for me"
        detail: root.page.newDetail
        NorlSwitch {
            id: newSwitch
            checked: root.page.newRecipientsWait
            onToggled: on => {
                agentsModel.setNewRecipientsWait(on);
                newSwitch.checked = Qt.binding(() => root.page.newRecipientsWait);
            }
        }
    }
    SettingsRow {
        title: "Undo send"
        detail: "Time you keep to take a message back."
        divider: root.page.servers.length === 0
        SettingsMenu {
            text: root.page.undoLabel
            NorlMenuItem { text: "Off"; onTriggered: agentsModel.setUndoSeconds(0) }
            NorlMenuItem { text: "5 seconds"; onTriggered: agentsModel.setUndoSeconds(5) }
            NorlMenuItem { text: "10 seconds"; onTriggered: agentsModel.setUndoSeconds(10) }
            NorlMenuItem { text: "20 seconds"; onTriggered: agentsModel.setUndoSeconds(20) }
            NorlMenuItem { text: "30 seconds"; onTriggered: agentsModel.setUndoSeconds(30) }
        }
    }

    Column {
        visible: root.page.servers.length > 0
        width: parent.width
        SettingsRow {
            title: "It may also use"
            detail: root.page.serversDetail
            divider: false
        }
        Flow {
            width: parent.width
            spacing: 6
            bottomPadding: 10
            Repeater {
                model: root.page.servers.map(r => Object.assign({ owner: agentsModel, page: root }, r))
                onItemAdded: function (index, item) {
                    if (root.serverWithKeyboard.length > 0 && item.modelData.name === root.serverWithKeyboard) {
                        root.serverWithKeyboard = "";
                        item.forceActiveFocus(Qt.TabFocusReason);
                    }
                }
                delegate: Rectangle {
                    id: chip
                    required property var modelData
                    height: 24
                    radius: 12
                    width: chipRow.implicitWidth + 20
                    color: T.control
                    Row {
                        id: chipRow
                        anchors.centerIn: parent
                        spacing: 5
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: chip.modelData.ticked ? "checkmark.circle.fill" : "circle"
                            size: 11
                            color: chip.modelData.ticked ? T.accent : T.textTertiary
                        }
                        Text {
                            textFormat: Text.PlainText
                            text: chip.modelData.name
                            font: T.captionM
                            color: T.textPrimary
                        }
                    }
                    function toggle() {
                        if (chip.activeFocus)
                            chip.modelData.page.serverWithKeyboard = chip.modelData.name;
                        chip.modelData.owner.toggleServer(chip.modelData.name);
                    }
                    // A click, or Space or Return once Tab has brought the keyboard here, ticks it.
                    activeFocusOnTab: !T.snapshotMode
                    Accessible.role: Accessible.CheckBox
                    Accessible.name: T.spoken([chip.modelData.name])
                    Accessible.checkable: true
                    Accessible.checked: chip.modelData.ticked
                    Accessible.onToggleAction: chip.toggle()
                    Accessible.onPressAction: chip.toggle()
                    Keys.onSpacePressed: chip.toggle()
                    Keys.onReturnPressed: chip.toggle()
                    Keys.onEnterPressed: chip.toggle()
                    TapHandler {
                        onTapped: chip.toggle()
                    }
                    FocusRing {
                        shown: chip.activeFocus
                        controlRadius: chip.radius
                    }
                }
            }
        }
        HairlineDivider { width: parent.width }
    }

    SectionLabel { topPadding: 16; bottomPadding: 6; text: "Instructions" }
    Rectangle {
        width: parent.width
        height: 56
        radius: 12
        color: T.control
        Column {
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 100
            spacing: 2
            Text {
                textFormat: Text.PlainText
                text: "How I handle mail"
                font: T.bodyM
                color: T.textPrimary
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                text: root.page.instructionsSummary
                font: T.caption
                color: T.textSecondary
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        NorlButton {
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            kind: "paper"
            barHeight: 28
            text: "Edit"
            onClicked: root.editingInstructions = true
        }
    }

    SectionLabel { topPadding: 16; bottomPadding: 4; text: "Your own sessions" }
    SettingsRow {
        title: "Use Norl from your own Claude or Codex sessions"
        detail: root.page.sessionsDetail
        divider: root.showSessions
        NorlButton {
            kind: "paper"
            barHeight: 28
            text: root.showSessions ? "Hide" : "Show"
            onClicked: root.showSessions = !root.showSessions
        }
    }
    // One row per connected agent, kept by its id while its texts change: an agent at work
    // changes its line with every call, and its level menu stays open for the owner to revoke it.
    Repeater {
        model: root.showSessions ? root.agents.agentRows : null
        delegate: SettingsRow {
            id: agentRow
            required property string agentId
            required property string agentName
            required property string client
            required property string activityLine
            required property bool paused
            required property string levelTitle
            readonly property AgentsModel agents: root.agents // qmllint disable unqualified
            function showCommand() {
                root.connecting = agentRow.client; // qmllint disable unqualified
            }
            objectName: "agentRow:" + agentId
            title: agentName
            detail: activityLine
            leading: AgentTile { client: agentRow.client }
            NorlButton {
                visible: agentRow.paused
                kind: "paper"
                barHeight: 28
                text: "Resume"
                Accessible.name: "Resume " + agentRow.agentName
                onClicked: agentRow.agents.resumeAgent(agentRow.agentId)
            }
            SettingsMenu {
                objectName: "agentLevelMenu"
                visible: !agentRow.paused
                text: agentRow.levelTitle
                NorlMenuItem { text: "Read only"; onTriggered: agentRow.agents.setAgentLevel(agentRow.agentId, "read") }
                NorlMenuItem { text: "Sort and draft"; onTriggered: agentRow.agents.setAgentLevel(agentRow.agentId, "draft") }
                NorlMenuItem { text: "Send"; onTriggered: agentRow.agents.setAgentLevel(agentRow.agentId, "send") }
                NorlMenuSeparator {}
                NorlMenuItem { text: "Show the connect command"; onTriggered: agentRow.showCommand() }
                NorlMenuItem { text: "Revoke access"; onTriggered: agentRow.agents.revokeAgent(agentRow.agentId) }
            }
        }
    }
    Repeater {
        model: root.showSessions ? root.page.missing.map(r => Object.assign({ page: root }, r)) : []
        onItemAdded: function (index, item) {
            if (root.connectWithKeyboard.length > 0 && item.modelData.client === root.connectWithKeyboard) {
                root.connectWithKeyboard = "";
                root.layOut();
                item.opener.forceActiveFocus(Qt.TabFocusReason);
            }
        }
        delegate: SettingsRow {
            id: missingRow
            required property var modelData
            readonly property Item opener: connectButton
            title: modelData.title
            detail: "Not connected"
            leading: AgentTile { client: missingRow.modelData.client }
            NorlButton {
                id: connectButton
                kind: "paper"
                barHeight: 28
                text: "Connect"
                Accessible.name: "Connect " + missingRow.modelData.title
                onClicked: missingRow.modelData.page.connecting = missingRow.modelData.client
            }
        }
    }

    footerHeight: 36
    Item {
        id: serverLine
        parent: root
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.bottom: parent.bottom
        height: 36
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            StatusDot {
                anchors.verticalCenter: parent.verticalCenter
                tone: root.page.server.tone
                size: 6
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: root.page.server.text
                font: T.caption
                color: root.page.server.isError ? T.textSecondary : T.textTertiary
            }
        }
        NorlButton {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: root.page.server.button.length > 0
            kind: "link"
            font: T.caption
            text: root.page.server.button
            onClicked: root.page.server.button === "Stop" ? agentsModel.stopServer() : agentsModel.startServer()
        }
    }

    SettingsSheet {
        parent: root
        open: root.connecting.length > 0
        panelWidth: 560
        inset: 24
        onDismissed: {
            root.connectWithKeyboard = root.connecting;
            root.connecting = "";
        }
        SheetLoader {
            id: connectLoader
            open: root.connecting.length > 0
            file: "ConnectAgentSheet.qml"
            properties: ({ env: root.env, client: root.connecting, width: 512 })
        }
        Connections {
            target: connectLoader.item
            ignoreUnknownSignals: true
            function onDone() { root.connecting = ""; }
        }
    }
    SettingsSheet {
        parent: root
        open: root.editingInstructions
        panelWidth: 640
        onDismissed: root.editingInstructions = false
        SheetLoader {
            id: instructionsLoader
            open: root.editingInstructions
            file: "InstructionsSheet.qml"
            properties: ({ agents: agentsModel, width: 600 })
        }
        Connections {
            target: instructionsLoader.item
            ignoreUnknownSignals: true
            function onDone() { root.editingInstructions = false; }
        }
    }
    Item {
        parent: root
        anchors.fill: parent
        visible: root.choosing
        z: 50
        Rectangle {
            anchors.fill: parent
            color: T.scrim
            TapHandler { onTapped: root.choosing = false }
        }
        SheetLoader {
            id: assistantLoader
            anchors.centerIn: parent
            width: 600
            open: root.choosing
            file: "AssistantSheet.qml"
            properties: ({ env: root.env })
        }
        Connections {
            target: assistantLoader.item
            ignoreUnknownSignals: true
            function onCloseRequested() { root.choosing = false; }
        }
    }
}
