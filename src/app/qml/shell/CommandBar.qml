import QtQuick
import QtQuick.Controls
import QtQuick.Templates as Tpl
import Norl

// The keyboard-first search: the field with its filter chips, the rows found in sections, and a
// footer of filters. The keys are the key router's; the bar only draws and takes clicks.
Item {
    id: root
    readonly property UIState ui: App.ui

    implicitWidth: 640
    implicitHeight: column.implicitHeight
    width: 640
    height: implicitHeight
    // The height the window leaves the bar: its rows scroll within what the rest leaves them.
    property real maxHeight: Infinity
    readonly property real fixedHeight: searchItem.height + (indexNote.visible ? indexNote.height : 0)
                                        + topDivider.height + bottomDivider.height + footer.height

    CommandBarState {
        id: bar
        env: App.env
    }
    // Up and Down move the highlight while the keyboard stays in the field: a screen reader's
    // focus goes to the highlighted row, so it says what Return opens; typing brings it back.
    property bool readerOnResults: false
    function followHighlight() {
        for (let i = 0; i < results.children.length; ++i) {
            const row = results.children[i];
            if (row instanceof CommandRow && row.readerFocus) {
                ReaderFocus.follow(row);
                return;
            }
        }
    }
    Timer {
        id: followLater
        interval: 0
        onTriggered: {
            root.revealHighlight();
            root.followHighlight();
        }
    }
    // The highlighted row in sight, with the least scroll.
    function revealHighlight() {
        // The rows just made are placed at their first frame; place them now to measure.
        results.forceLayout();
        for (let i = 0; i < results.children.length; ++i) {
            const row = results.children[i];
            if (!(row instanceof CommandRow) || row.entry.selected !== true)
                continue;
            const top = row.y, bottom = row.y + row.height;
            if (top < resultsScroll.contentY)
                resultsScroll.contentY = Math.max(0, top - results.topPadding);
            else if (bottom > resultsScroll.contentY + resultsScroll.height)
                resultsScroll.contentY = Math.min(resultsScroll.contentHeight - resultsScroll.height,
                                                  bottom + results.bottomPadding - resultsScroll.height);
            return;
        }
    }
    Connections {
        target: App.env
        function onCommandStepped() {
            root.readerOnResults = true;
            // After the rows are made again for the new highlight.
            followLater.restart();
        }
    }
    // New rows keep the highlight in sight (the first, once the owner types).
    Connections {
        target: bar
        function onRowsChanged() {
            revealLater.restart();
        }
    }
    Timer {
        id: revealLater
        interval: 0
        onTriggered: root.revealHighlight()
    }
    Connections {
        target: root.ui
        function onCommandTextChanged() {
            if (root.readerOnResults) {
                root.readerOnResults = false;
                ReaderFocus.follow(field.input);
            }
        }
    }
    Surface {
        anchors.fill: parent
        kind: "raised"
        radius: 20
    }
    Column {
        id: column
        width: parent.width

        // The search row.
        Item {
            id: searchItem
            width: parent.width
            height: 52
            Row {
                id: searchRow
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Symbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "magnifyingglass"
                    size: 16
                    color: T.textSecondary
                }
                Repeater {
                    model: bar.chips
                    delegate: TokenChip {
                        required property string modelData
                        required property int index
                        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                        text: modelData
                    }
                    onItemAdded: function (index, item) {
                        item.removed.connect(() => bar.removeToken(index));
                    }
                }
            }
            NField {
                id: field
                objectName: "commandField"
                label: "Search"
                anchors.left: searchRow.right
                anchors.leftMargin: 8
                anchors.right: escLabel.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                height: 30
                font: Qt.font({ family: T.body.family, pixelSize: 15 })
                placeholder: bar.chips.length === 0 ? "Search mail and events, or type from: is: has:" : ""
                focusOnAppear: true
                value: root.ui ? root.ui.commandText : ""
                onTextChanged: if (root.ui && text !== root.ui.commandText) bar.edit(text)
            }
            KeyLabel {
                id: escLabel
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: "esc"
            }
        }
        // While the search index is made again, searches answer from the old one.
        Text {
            id: indexNote
            objectName: "commandIndexNote"
            textFormat: Text.PlainText
            visible: text.length > 0
            width: parent.width
            leftPadding: 16
            rightPadding: 16
            bottomPadding: 8
            text: App.env ? App.env.searchIndexNote : ""
            elide: Text.ElideRight
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            font: T.caption
            color: T.textTertiary
        }
        HairlineDivider {
            id: topDivider
            width: parent.width
        }
        // The rows.
        NScroll {
            id: resultsScroll
            objectName: "commandResults"
            width: parent.width
            height: Math.min(results.implicitHeight, Math.max(96, root.maxHeight - root.fixedHeight))
            contentHeight: results.implicitHeight
            // The keyboard stays in the field; the highlight is what comes into sight.
            followsKeyboard: false
            Column {
                id: results
                Accessible.role: Accessible.List
                Accessible.name: "Results"
                x: 6
                width: resultsScroll.width - 12
                topPadding: 4
                bottomPadding: 4
                Text {
                    textFormat: Text.PlainText
                    visible: bar.entries.length === 0
                    leftPadding: 10
                    topPadding: 14
                    bottomPadding: 14
                    text: "Nothing matches. Try fewer words."
                    Accessible.role: Accessible.StaticText
                    Accessible.name: T.spoken([text])
                    font: T.body
                    color: T.textSecondary
                }
                Repeater {
                    model: bar.entries
                    onItemAdded: function (index, item) {
                        item.width = Qt.binding(() => results.width);
                        item.performed.connect(i => bar.perform(i));
                    }
                    delegate: CommandRow {
                        id: row
                        required property var modelData
                        entry: modelData
                        readerFocus: root.readerOnResults && row.entry.selected === true // qmllint disable unqualified
                    }
                }
            }
        }
        HairlineDivider {
            id: bottomDivider
            width: parent.width
        }
        // The footer.
        Item {
            id: footer
            width: parent.width
            height: 36
            Row {
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Filters"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: T.spoken([text])
                    font: T.caption
                    color: T.textTertiary
                }
                Repeater {
                    model: ["from:", "to:", "in:work", "is:unread", "has:attachment", "before:"]
                    delegate: FilterButton {
                        required property string modelData
                        text: modelData
                    }
                    onItemAdded: function (index, item) {
                        item.clicked.connect(() => {
                            bar.filterButton(item.text);
                            field.takeFocus();
                        });
                    }
                }
            }
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u21B5"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Return"
                    Accessible.description: text
                    font: T.micro
                    color: T.textTertiary
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: "open"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: T.spoken([text])
                    font: T.caption
                    color: T.textTertiary
                }
            }
        }
    }
}
