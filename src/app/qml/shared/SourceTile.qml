import QtQuick
import Norl

// A square tile with the symbol of a source.
Rectangle {
    id: root
    property string source: "mail"
    property real size: 28
    readonly property var tiles: T.sourceTiles
    readonly property var tile: tiles[source] ?? tiles["calendar"]

    width: size
    height: size
    radius: 6
    color: tile.fill

    Symbol {
        anchors.centerIn: parent
        name: root.tile.symbol
        size: root.size * 0.48
        color: root.tile.tint
    }
}
