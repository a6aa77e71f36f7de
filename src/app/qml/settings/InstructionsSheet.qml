import QtQuick
import Norl

// Edits the instructions every agent reads. Only Save changes anything.
Column {
    id: root
    required property AgentsModel agents
    property string text
    signal done()

    spacing: 12
    Component.onCompleted: {
        const page = root.agents.page;
        root.text = page.instructionsText;
    }

    Text {
        textFormat: Text.PlainText
        text: "How I handle mail"
        font: T.headline
        color: T.textPrimary
    }
    Text {
        textFormat: Text.PlainText
        width: parent.width
        text: "Every agent reads this when it connects and when it starts its day. Plain words work best."
        font: T.body
        color: T.textSecondary
        wrapMode: Text.Wrap
    }
    Rectangle {
        width: parent.width
        height: 360
        radius: 10
        color: T.control
        NField {
            id: editor
            objectName: "editor"
            label: "How I handle mail"
            anchors.fill: parent
            anchors.margins: 8
            vertical: true
            minLines: 17
            maxLines: 17
            font: T.mono
            value: root.text
            onTextChanged: root.text = text
        }
    }
    Item {
        width: parent.width
        height: 30
        NorlButton {
            objectName: "restoreDefault"
            kind: "link"
            text: "Restore the default"
            onClicked: root.text = root.agents.defaultInstructions()
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            NorlButton {
                kind: "paper"
                text: "Cancel"
                onClicked: root.done()
            }
            NorlButton {
                objectName: "save"
                kind: "prominent"
                text: "Save"
                onClicked: {
                    root.agents.saveInstructions(root.text);
                    root.done();
                }
            }
        }
    }
}
