import QtQuick
import Norl

// The day's meetings and timed items, with a line at the present between what is over and what is
// ahead.
Item {
    id: root
    required property TodayState today
    readonly property var agenda: today.agenda

    implicitHeight: column.implicitHeight
    height: implicitHeight

    Surface {
        anchors.fill: parent
        kind: "card"
        radius: 20
    }
    Column {
        id: column
        width: parent.width
        Text {
            textFormat: Text.PlainText
            x: 20
            topPadding: 16
            bottomPadding: 10
            text: "Today"
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.bodyS
            color: T.textPrimary
        }
        Text {
            textFormat: Text.PlainText
            x: 20
            visible: root.agenda.hasRows !== true
            bottomPadding: 16
            text: "No meetings today."
            Accessible.role: Accessible.StaticText
            Accessible.name: T.spoken([text])
            font: T.body
            color: T.textSecondary
        }
        Column {
            x: 20
            id: rows
            width: parent.width - 40
            bottomPadding: 14
            Repeater {
                model: root.agenda.over ?? []
                onItemAdded: function (index, item) {
                    item.today = root.today;
                    item.width = Qt.binding(() => rows.width);
                }
                delegate: AgendaRow {
                    required property var modelData
                    entry: modelData
                }
            }
            Item {
                objectName: "nowLine"
                visible: root.agenda.hasRows === true
                width: parent.width
                height: visible ? 20 : 0
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    spacing: 8
                    Item {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 40
                        height: nowText.implicitHeight
                        TabularText {
                            id: nowText
                            text: root.agenda.nowText ?? ""
                            Accessible.role: Accessible.StaticText
                            Accessible.name: T.spoken([text])
                            font: Qt.font({ family: T.micro.family, pixelSize: 11, weight: Font.DemiBold })
                            color: T.alert
                        }
                    }
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 48
                        height: 1
                        color: T.alert
                    }
                }
            }
            Repeater {
                model: root.agenda.ahead ?? []
                onItemAdded: function (index, item) {
                    item.today = root.today;
                    item.width = Qt.binding(() => rows.width);
                }
                delegate: AgendaRow {
                    required property var modelData
                    entry: modelData
                }
            }
        }
    }
}
