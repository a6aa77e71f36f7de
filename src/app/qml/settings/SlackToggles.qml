import QtQuick
import Norl

// The three kinds of Slack messages that become Today items, under the Slack row.
Column {
    id: root
    required property SourcesModel sources
    readonly property var slack: sources.slack
    readonly property var switches: [{ field: "directMessages", title: "Direct messages" },
                                     { field: "groupMessages", title: "Group messages" },
                                     { field: "mentions", title: "Mentions of me" }]
    x: 36
    width: parent ? parent.width - 36 : implicitWidth

    Repeater {
        model: root.switches.map(
                    r => Object.assign({ owner: root.sources, shown: root.slack[r.field], width: root.width }, r))
        delegate: NorlSwitch {
            required property var modelData
            width: modelData.width
            height: 30
            text: modelData.title
            checked: modelData.shown
            onToggled: on => modelData.owner.setSlack(modelData.field, on)
        }
    }
}
