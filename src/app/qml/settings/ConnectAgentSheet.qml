import QtQuick
import Norl

// Connects one agent program: its connect command with the token masked (copied whole), the
// agent's level, and whether the program has called yet.
Column {
    id: root
    required property AppEnvironment env
    property string client: "claudeCode"
    // The level chosen from the keys: its row, made again with the new level, takes the
    // keyboard back.
    property string levelWithKeyboard
    readonly property var sheet: connectModel.sheet
    signal done()

    spacing: 14

    ConnectAgentModel {
        id: connectModel
        env: root.env
        client: root.client
        Component.onCompleted: prepare()
        Component.onDestruction: abandon()
    }
    function finish() {
        connectModel.complete();
        root.done();
    }

    Text {
        textFormat: Text.PlainText
        text: root.sheet.title
        font: T.headline
        color: T.textPrimary
    }
    Text {
        textFormat: Text.PlainText
        width: parent.width
        text: root.sheet.instruction
        font: T.body
        color: T.textSecondary
        wrapMode: Text.Wrap
    }
    Rectangle {
        width: parent.width
        height: command.implicitHeight + 24
        radius: 10
        color: T.control
        TextEdit {
            id: command
            textFormat: TextEdit.PlainText
            objectName: "command"
            x: 12
            y: 12
            width: parent.width - 12 - 70
            readOnly: true
            selectByMouse: true
            text: root.sheet.command
            font: T.mono
            color: T.textPrimary
            wrapMode: TextEdit.WrapAnywhere
        }
        SymbolButton {
            visible: root.sheet.hasToken
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 8
            symbol: "doc.on.doc"
            kind: "paper"
            barHeight: 26
            font: T.bodyM
            text: "Copy"
            onClicked: connectModel.copy()
        }
    }
    Column {
        width: parent.width
        spacing: 10
        Repeater {
            model: root.sheet.levels.map(l => Object.assign({ sheet: connectModel, width: root.width }, l))
            onItemAdded: function (index, item) {
                if (root.levelWithKeyboard.length > 0 && item.modelData.level === root.levelWithKeyboard) {
                    root.levelWithKeyboard = "";
                    item.forceActiveFocus(Qt.TabFocusReason);
                }
            }
            delegate: ChoiceRow {
                id: levelRow
                required property var modelData
                width: modelData.width
                implicitHeight: levelLine.implicitHeight
                name: levelRow.modelData.title
                detail: levelRow.modelData.detail
                checked: levelRow.modelData.current
                onChosen: {
                    if (levelRow.activeFocus)
                        root.levelWithKeyboard = levelRow.modelData.level; // qmllint disable unqualified
                    levelRow.modelData.sheet.setLevel(levelRow.modelData.level);
                }
                Row {
                    id: levelLine
                    width: parent.width
                    spacing: 10
                    Radio {
                        y: 2
                        on: levelRow.modelData.current
                    }
                    Column {
                        width: parent.width - 24
                        spacing: 2
                        Row {
                            spacing: 6
                            Text {
                                id: levelTitle
                                textFormat: Text.PlainText
                                text: levelRow.modelData.title
                                font: T.bodyM
                                color: T.textPrimary
                            }
                            Text {
                                textFormat: Text.PlainText
                                visible: levelRow.modelData.level === "send"
                                anchors.baseline: levelTitle.baseline
                                text: "Default"
                                font: T.caption
                                color: T.textTertiary
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            width: parent.width
                            text: levelRow.modelData.detail
                            font: T.caption
                            color: T.textSecondary
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }
    }
    Item {
        width: parent.width
        height: 30
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            StatusDot {
                anchors.verticalCenter: parent.verticalCenter
                tone: root.sheet.connected ? "done" : "needs"
                size: 6
            }
            Text {
                textFormat: Text.PlainText
                text: root.sheet.status
                font: T.caption
                color: T.textSecondary
            }
        }
        NorlButton {
            anchors.right: parent.right
            kind: "prominent"
            text: "Done"
            onClicked: root.finish()
        }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.visible
        onActivated: root.finish()
    }
}
