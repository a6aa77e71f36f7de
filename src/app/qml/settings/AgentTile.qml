import QtQuick
import Norl

// A 24-point tile with the mark of an agent program.
Rectangle {
    id: root
    property string client: "claudeCode"
    width: 24
    height: 24
    radius: 6
    color: T.control
    AgentMark {
        anchors.centerIn: parent
        client: root.client
        size: 12
    }
}
