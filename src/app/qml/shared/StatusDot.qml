import QtQuick
import Norl

// A dot in a status tone.
Rectangle {
    property string tone: "neutral"
    property real size: 6
    width: size
    height: size
    radius: size / 2
    color: T.tones[tone] ?? T.neutral
}
