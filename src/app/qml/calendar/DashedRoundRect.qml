import QtQuick
import QtQuick.Shapes

// A dashed outline of a rounded rectangle, drawn inside its bounds. Dash and gap are in points
// (Qt counts a dash pattern in stroke widths).
Shape {
    id: root
    property color strokeColor: "black"
    property real strokeWidth: 1
    property real radius: 6
    property real dash: 4
    property real gap: 3

    readonly property real inset: strokeWidth / 2
    readonly property real r: Math.max(0, Math.min(radius - inset, (width - strokeWidth) / 2,
                                                    (height - strokeWidth) / 2))

    ShapePath {
        strokeColor: root.strokeColor
        strokeWidth: root.strokeWidth
        fillColor: "transparent"
        strokeStyle: ShapePath.DashLine
        dashPattern: [root.dash / root.strokeWidth, root.gap / root.strokeWidth]
        startX: root.inset + root.r
        startY: root.inset
        PathLine { x: root.width - root.inset - root.r; y: root.inset }
        PathArc { x: root.width - root.inset; y: root.inset + root.r; radiusX: root.r; radiusY: root.r }
        PathLine { x: root.width - root.inset; y: root.height - root.inset - root.r }
        PathArc { x: root.width - root.inset - root.r; y: root.height - root.inset; radiusX: root.r; radiusY: root.r }
        PathLine { x: root.inset + root.r; y: root.height - root.inset }
        PathArc { x: root.inset; y: root.height - root.inset - root.r; radiusX: root.r; radiusY: root.r }
        PathLine { x: root.inset; y: root.inset + root.r }
        PathArc { x: root.inset + root.r; y: root.inset; radiusX: root.r; radiusY: root.r }
    }
}
