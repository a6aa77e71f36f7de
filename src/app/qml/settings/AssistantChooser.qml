import QtQuick
import QtQuick.Layouts
import Norl

// The two programs that can sort mail, with their statuses, and the level they sort at. The caller
// owns the choice: it hears clientChosen and levelChosen and passes the values back in.
Column {
    id: root
    readonly property var programs: ["claudeCode", "codex"]
    readonly property var levels: ["read", "draft", "send"]
    required property AssistantModel model
    property string client: "claudeCode"
    property string level: "draft"
    // The row chosen from the keys: made again with the choice, it takes the keyboard back.
    property string choiceWithKeyboard
    function giveKeyboardBack(key, row) {
        if (root.choiceWithKeyboard.length > 0 && key === root.choiceWithKeyboard) {
            root.choiceWithKeyboard = "";
            row.forceActiveFocus(Qt.TabFocusReason);
        }
    }
    signal clientChosen(string client)
    signal levelChosen(string level)

    spacing: 0

    // Each time it comes on screen: one probe, and a ready program in place of one that is not.
    Component.onCompleted: {
        const chosen = root.model.appear(root.client);
        if (chosen !== root.client)
            root.clientChosen(chosen);
    }

    // Each row carries the chooser, so the row reads nothing outside itself.
    Repeater {
        model: root.programs.map(c => ({ client: c, chooser: root, revision: root.model.revision }))
        onItemAdded: function (index, item) {
            root.giveKeyboardBack(item.modelData.client, item.choice);
        }
        delegate: Column {
            id: programRow
            required property var modelData
            required property int index
            readonly property var chooser: modelData.chooser
            readonly property string client: modelData.client
            readonly property string status: { modelData.revision; return chooser.model.status(client); }
            width: chooser.width
            HairlineDivider {
                width: parent.width
                visible: programRow.index > 0
            }
            readonly property Item choice: programChoice
            ChoiceRow {
                id: programChoice
                width: parent.width
                implicitHeight: Math.max(48, line.implicitHeight + 16)
                name: { programRow.modelData.revision; return programRow.chooser.model.name(programRow.client); }
                detail: { programRow.modelData.revision; return programRow.chooser.model.detail(programRow.client); }
                checked: programRow.status === "ready" && programRow.chooser.client === programRow.client
                available: programRow.status === "ready"
                onChosen: {
                    if (programChoice.activeFocus)
                        programRow.chooser.choiceWithKeyboard = programRow.client;
                    programRow.chooser.clientChosen(programRow.client);
                }
                RowLayout {
                    id: line
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    Radio {
                        on: programRow.status === "ready" && programRow.chooser.client === programRow.client
                        opacity: programRow.status === "ready" ? 1.0 : 0.4
                    }
                    IconTile {
                        symbol: "sparkle"
                        agent: true
                    }
                    Column {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            textFormat: Text.PlainText
                            text: { programRow.modelData.revision; return programRow.chooser.model.name(programRow.client); }
                            font: T.bodyM
                            color: T.textPrimary
                        }
                        Text {
                            textFormat: Text.PlainText
                            width: parent.width
                            text: { programRow.modelData.revision; return programRow.chooser.model.detail(programRow.client); }
                            font: T.caption
                            color: T.textSecondary
                            wrapMode: Text.Wrap
                        }
                    }
                    AssistantStatusControl {
                        model: programRow.chooser.model
                        client: programRow.client
                        status: programRow.status
                        programName: { programRow.modelData.revision; return programRow.chooser.model.name(programRow.client); }
                    }
                }
            }
        }
    }

    Item { width: 1; height: 10 }

    Repeater {
        model: root.levels.map(l => ({ level: l, chooser: root, revision: root.model.revision }))
        onItemAdded: function (index, item) {
            root.giveKeyboardBack(item.modelData.level, item);
        }
        delegate: ChoiceRow {
            id: levelRow
            required property var modelData
            readonly property var chooser: modelData.chooser
            readonly property string level: modelData.level
            width: chooser.width
            implicitHeight: levelLine.implicitHeight + 12
            name: { levelRow.modelData.revision; return levelRow.chooser.model.levelTitle(levelRow.level); }
            detail: { levelRow.modelData.revision; return levelRow.chooser.model.levelDetail(levelRow.level); }
            checked: levelRow.chooser.level === levelRow.level
            onChosen: {
                if (levelRow.activeFocus)
                    levelRow.chooser.choiceWithKeyboard = levelRow.level;
                levelRow.chooser.levelChosen(levelRow.level);
            }
            Row {
                id: levelLine
                y: 6
                width: parent.width
                spacing: 10
                Radio {
                    y: 2
                    on: levelRow.chooser.level === levelRow.level
                }
                Column {
                    width: parent.width - 24
                    spacing: 2
                    Row {
                        spacing: 6
                        Text {
                            id: levelTitle
                            textFormat: Text.PlainText
                            text: { levelRow.modelData.revision; return levelRow.chooser.model.levelTitle(levelRow.level); }
                            font: T.bodyM
                            color: T.textPrimary
                        }
                        Text {
                            textFormat: Text.PlainText
                            visible: levelRow.level === "draft"
                            anchors.baseline: levelTitle.baseline
                            text: "Default"
                            font: T.caption
                            color: T.textTertiary
                        }
                    }
                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        text: { levelRow.modelData.revision; return levelRow.chooser.model.levelDetail(levelRow.level); }
                        font: T.caption
                        color: T.textSecondary
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
}
