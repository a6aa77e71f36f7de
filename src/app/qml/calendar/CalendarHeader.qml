import QtQuick
import QtQuick.Controls
import Norl

// The Calendar place's header: title, visible range, mode switch, Today, previous and next; under
// them the legend of calendars and the count line.
Column {
    id: root
    required property CalendarScreen screen
    // Where the keyboard goes when no event of the week or list can take it.
    readonly property Item todayControl: todayButton

    leftPadding: 20
    rightPadding: 14
    topPadding: 18
    bottomPadding: 12
    spacing: 8

    Item {
        id: firstRow
        width: root.width - root.leftPadding - root.rightPadding
        height: 30
        // The window has no title bar: the header row moves it.
        DragHandler {
            target: null
            onActiveChanged: if (active && root.Window.window) root.Window.window.startSystemMove()
        }
        Row {
            id: titleRow
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            Text {
                id: heading
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "Calendar"
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.title
                color: T.textPrimary
            }
            Text {
                textFormat: Text.PlainText
                objectName: "rangeText"
                anchors.verticalCenter: parent.verticalCenter
                text: root.screen.rangeText
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.body
                color: T.textSecondary
                // Short of the controls on the right, eliding in a narrow window.
                width: Math.max(0, Math.min(implicitWidth, firstRow.width - controls.width - 12
                                                           - heading.width - titleRow.spacing))
                elide: Text.ElideRight
            }
        }
        Row {
            id: controls
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            Segmented {
                objectName: "modeSwitch"
                Accessible.name: "View"
                anchors.verticalCenter: parent.verticalCenter
                options: [{ value: "day", title: "Day" }, { value: "week", title: "Week" },
                          { value: "list", title: "List" }]
                selection: root.screen.mode
                onChose: value => root.screen.chooseMode(value)
                ToolTip.text: "D, W, L"
                ToolTip.visible: modeHover.hovered
                ToolTip.delay: 600
                HoverHandler { id: modeHover }
            }
            NorlButton {
                id: todayButton
                objectName: "todayButton"
                anchors.verticalCenter: parent.verticalCenter
                text: "Today"
                kind: "paper"
                barHeight: 28
                horizontal: 12
                ToolTip.text: "T"
                ToolTip.visible: hovered
                ToolTip.delay: 600
                onClicked: root.screen.goToday()
            }
            PaperIconButton {
                objectName: "previousButton"
                anchors.verticalCenter: parent.verticalCenter
                symbol: "chevron.left"
                help: "Previous"
                onClicked: root.screen.shift(-1)
            }
            PaperIconButton {
                objectName: "nextButton"
                anchors.verticalCenter: parent.verticalCenter
                symbol: "chevron.right"
                help: "Next"
                onClicked: root.screen.shift(1)
            }
        }
    }
    Item {
        width: firstRow.width
        height: Math.max(legend.height, count.height)
        Row {
            id: legend
            anchors.verticalCenter: parent.verticalCenter
            spacing: 14
            Repeater {
                model: root.screen.legend
                delegate: Row {
                    required property var modelData
                    spacing: 6
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 6
                        height: 6
                        radius: 3
                        color: T.accounts[parent.modelData.color] ?? T.work
                    }
                    Text {
                        textFormat: Text.PlainText
                        text: parent.modelData.name
                        Accessible.role: Accessible.StaticText
                        Accessible.name: T.spoken([text])
                        font: T.caption
                        color: T.textSecondary
                    }
                }
            }
        }
        Text {
            id: count
            textFormat: Text.PlainText
            objectName: "countLine"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: text !== ""
            text: root.screen.countLine
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.caption
            color: T.textTertiary
        }
    }
}
