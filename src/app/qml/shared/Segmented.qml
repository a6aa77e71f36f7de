import QtQuick
import Norl

// A capsule of mutually exclusive segments. A value in none of the options selects none.
Rectangle {
    id: root
    // Each option: { value, title }.
    property var options: []
    property var selection
    property bool onGlass: false
    signal chose(var value)

    // The caller writes the choice back into what `selection` is bound to; assigning it here
    // would cut that binding, and the control would stop following changes made elsewhere.
    function choose(value) {
        chose(value);
    }

    // The option beside the chosen one (step -1 or 1), or none at either end.
    function step(by) {
        const at = options.findIndex(o => o.value === selection);
        const next = at < 0 ? (by > 0 ? 0 : options.length - 1) : at + by;
        if (next >= 0 && next < options.length)
            choose(options[next].value);
    }

    implicitWidth: row.implicitWidth + 6
    implicitHeight: 30
    width: implicitWidth
    height: implicitHeight
    radius: height / 2
    color: onGlass ? T.glassControl : T.control
    // Tab reaches the control; the arrows choose within it (the key router leaves them to it).
    activeFocusOnTab: !T.snapshotMode
    readonly property bool takesArrows: true
    Keys.onLeftPressed: step(-1)
    Keys.onRightPressed: step(1)
    Accessible.role: Accessible.PageTabList

    FocusRing {
        shown: root.activeFocus
        controlRadius: root.radius
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 2
        Repeater {
            // Each segment gets what it shows and whom to tell, so it reads nothing outside itself.
            model: root.options.map(o => ({ value: o.value, title: o.title,
                                             selected: o.value === root.selection, owner: root }))
            delegate: Item {
                id: segment
                required property var modelData
                readonly property bool selected: modelData.selected
                objectName: "segment-" + modelData.value
                Accessible.role: Accessible.PageTab
                Accessible.name: T.spoken([modelData.title])
                Accessible.selected: selected
                Accessible.onSelectedChanged: ReaderFocus.tellSelected(segment, segment.Accessible.selected)
                Accessible.onPressAction: segment.modelData.owner.choose(segment.modelData.value)
                implicitWidth: title.implicitWidth + 20
                implicitHeight: 24
                width: implicitWidth
                height: implicitHeight

                RectShadow {
                    anchors.fill: parent
                    visible: segment.selected
                    radius: height / 2
                    blur: 1.5
                    offsetY: 0.5
                    color: Qt.rgba(0, 0, 0, 0.08)
                }
                Rectangle {
                    anchors.fill: parent
                    radius: height / 2
                    visible: segment.selected
                    color: T.segmentOn
                }
                Text {
                    id: title
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    text: segment.modelData.title
                    font: T.bodyM
                    color: segment.selected ? T.textPrimary : T.textSecondary
                }
                TapHandler {
                    onTapped: segment.modelData.owner.choose(segment.modelData.value)
                }
            }
        }
    }
}
