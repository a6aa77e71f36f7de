import QtQuick
import Norl

// A choice mark: a thick accent ring when on, a thin grey ring when off.
Rectangle {
    property bool on: false
    width: 14
    height: 14
    radius: 7
    color: "transparent"
    border.width: on ? 4.5 : 1.2
    border.color: on ? T.accent : T.textTertiary
}
