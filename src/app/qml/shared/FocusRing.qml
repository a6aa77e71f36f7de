import QtQuick
import Norl

// The ring around the control that has the keyboard: the accent, drawn a little outside the
// control's own shape so it reads on any fill, wider when the desktop asks for more contrast.
// Place it inside the control (usually in its background) and say when it shows.
Rectangle {
    id: root
    property bool shown: false
    // The corner radius of the control it surrounds.
    property real controlRadius: 8
    // Drawn on the control's own edge, for rows of a list that clips at their sides.
    property bool inside: false
    readonly property real gap: 2

    anchors.fill: parent
    anchors.margins: inside ? 0 : -(gap + border.width)
    radius: inside ? controlRadius : controlRadius + gap + border.width
    color: "transparent"
    border.color: T.accent
    border.width: T.increasedContrast ? 3 : 2
    visible: shown && !T.snapshotMode
}
