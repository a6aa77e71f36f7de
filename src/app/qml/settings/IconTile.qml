import QtQuick
import Norl

// A 24-point tile with a symbol: the agent's soft fill for agent rows, the control fill otherwise.
Rectangle {
    id: root
    property string symbol: "sparkle"
    property bool agent: false
    width: 24
    height: 24
    radius: 6
    color: agent ? T.agentSoft : T.control
    Symbol {
        anchors.centerIn: parent
        name: root.symbol
        size: 11
        color: root.agent ? T.agent : T.textSecondary
    }
}
