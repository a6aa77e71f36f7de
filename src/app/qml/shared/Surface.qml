import QtQuick
import Norl

// A card, a sheet of paper or a raised panel behind its content, in the flat form.
Item {
    id: root
    property string kind: "card"
    property real radius: 12
    default property alias content: body.data

    RectShadow {
        visible: root.kind === "raised"
        anchors.fill: parent
        radius: root.radius
        blur: 24
        offsetY: 10
        color: Qt.rgba(0, 0, 0, 0.18)
    }
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        // A raised panel floats over text and rows; with no blur behind it here, it is drawn
        // opaque so what lies beneath never shows through its own text.
        color: root.kind === "paper" ? T.paper
             : root.kind === "raised" ? Qt.rgba(T.raised.r, T.raised.g, T.raised.b, 1) : T.card
    }
    // A raised surface is a panel over other things: a click or a wheel turn on it that its
    // content does not take stays with it, so nothing beneath (a scrim, a row) gets it.
    MouseArea {
        anchors.fill: parent
        enabled: root.kind === "raised"
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
    }
    Item {
        id: body
        anchors.fill: parent
        // Only paper clips what it holds.
        clip: root.kind === "paper"
    }
    // The edge line lies over everything, inside the outline.
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: "transparent"
        border.color: root.kind === "raised" ? T.separator : T.strokeGlass
        border.width: root.kind === "card" ? 1 : root.kind === "raised" ? 0.5 : (T.dark ? 1 : 0.5)
    }
}
