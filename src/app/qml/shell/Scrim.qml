import QtQuick
import Norl

// The dimming under an overlay; a click anywhere on it closes that overlay.
Rectangle {
    id: root
    signal tapped()
    color: T.scrim
    MouseArea {
        anchors.fill: parent
        onClicked: root.tapped()
    }
}
