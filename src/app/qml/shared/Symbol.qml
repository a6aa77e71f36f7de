import QtQuick
import Norl

// A symbol by name, drawn in one colour at a square size.
Image {
    id: root
    required property string name
    property real size: 13
    property color color: T.textPrimary
    // Brand marks keep their own colours.
    property bool ownColours: false

    width: size
    height: size
    sourceSize.width: Math.ceil(size * 2)
    sourceSize.height: Math.ceil(size * 2)
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: T.symbolUrl(name, ownColours ? "transparent" : color)
}
