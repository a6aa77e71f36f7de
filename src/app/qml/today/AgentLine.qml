import QtQuick
import Norl

// The one line at the foot of Today: what the assistant and the agents did, or why sorting
// stopped, with at most one button. A sentence too long for one line (a narrow or scaled window)
// wraps onto a few, so it is read whole on the screen too.
Row {
    id: root
    required property TodayState today
    visible: today.agentLineText.length > 0
    spacing: 8

    SparkleMark {
        id: mark
        anchors.verticalCenter: parent.verticalCenter
        size: 12
    }
    Text {
        textFormat: Text.PlainText
        objectName: "agentLineText"
        anchors.verticalCenter: parent.verticalCenter
        text: root.today.agentLineText
        Accessible.role: Accessible.StaticText
        Accessible.name: T.spoken([text])
        font: T.caption
        color: T.textSecondary
        wrapMode: Text.WordWrap
        maximumLineCount: 3
        width: Math.min(implicitWidth, root.width - mark.width - root.spacing
                                       - (action.visible ? action.width + root.spacing : 0))
        elide: Text.ElideRight
    }
    NorlButton {
        id: action
        objectName: "agentLineButton"
        anchors.verticalCenter: parent.verticalCenter
        visible: root.today.agentLineButton.length > 0
        kind: "link"
        text: root.today.agentLineButton
        font: T.caption
        onClicked: root.today.runAgentLineAction()
    }
}
