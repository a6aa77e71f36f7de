import QtQuick
import Norl

// A row of tabs with optional counts; a count shows only when above zero.
Row {
    id: root
    // Each option: { value, title, count } (count may be absent).
    property var options: []
    property var selection
    signal chose(var value)
    spacing: 4

    // The caller writes the choice back into what `selection` is bound to; assigning it here
    // would cut that binding, and the control would stop following changes made elsewhere.
    function choose(value) {
        chose(value);
    }

    Repeater {
        // Each tab gets what it shows and whom to tell, so it reads nothing outside itself.
        model: root.options.map(o => ({ value: o.value, title: o.title, count: o.count,
                                         selected: o.value === root.selection, owner: root }))
        delegate: Rectangle {
            id: tab
            required property var modelData
            readonly property bool selected: modelData.selected
            readonly property bool counted: (modelData.count ?? 0) > 0
            objectName: "tab-" + modelData.value
            implicitWidth: content.implicitWidth + 18
            implicitHeight: 26
            width: implicitWidth
            height: implicitHeight
            radius: height / 2
            color: selected ? T.control : "transparent"

            Row {
                id: content
                anchors.centerIn: parent
                spacing: 5
                Text {
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: tab.modelData.title
                    font: T.bodyM
                    color: tab.selected ? T.textPrimary : T.textSecondary
                }
                TabularText {
                    objectName: "count"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: tab.counted
                    text: tab.counted ? String(tab.modelData.count) : ""
                    font: T.caption
                    color: T.textTertiary
                }
            }
            TapHandler {
                onTapped: tab.modelData.owner.choose(tab.modelData.value)
            }
        }
    }
}
