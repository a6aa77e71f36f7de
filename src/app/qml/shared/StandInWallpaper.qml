import QtQuick
import QtQuick.Shapes
import Norl

// The drawn desktop behind windows in screenshots, dark or light.
Item {
    id: root
    property bool dark: false

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            // Dark runs from the top-leading to the bottom-trailing corner, light along the top.
            fillGradient: LinearGradient {
                x1: 0; y1: 0
                x2: root.width; y2: root.dark ? root.height : 0
                GradientStop { position: 0.0; color: root.dark ? Qt.rgba(16/255, 35/255, 95/255, 1) : Qt.rgba(108/255, 157/255, 247/255, 1) }
                GradientStop { position: 0.5; color: root.dark ? Qt.rgba(42/255, 20/255, 82/255, 1) : Qt.rgba(182/255, 166/255, 245/255, 1) }
                GradientStop { position: 1.0; color: root.dark ? Qt.rgba(27/255, 15/255, 42/255, 1) : Qt.rgba(201/255, 184/255, 242/255, 1) }
            }
            startX: 0; startY: 0
            PathLine { x: root.width; y: 0 }
            PathLine { x: root.width; y: root.height }
            PathLine { x: 0; y: root.height }
            PathLine { x: 0; y: 0 }
        }
    }
    Repeater {
        model: root.dark ? [
            { x: 0, y: 1, from: 10, to: 700, c: Qt.rgba(14/255, 75/255, 90/255, 0.8) },
            { x: 1, y: 1, from: 10, to: 600, c: Qt.rgba(90/255, 24/255, 56/255, 0.7) }
        ] : [
            { x: 0, y: 1, from: 20, to: 760, c: Qt.rgba(168/255, 226/255, 234/255, 1) },
            { x: 1, y: 1, from: 20, to: 700, c: Qt.rgba(255/255, 201/255, 160/255, 1) },
            { x: 0.5, y: 1, from: 10, to: 360, c: Qt.rgba(246/255, 226/255, 236/255, 0.9) }
        ]
        delegate: Shape {
            id: layer
            required property var modelData
            anchors.fill: parent
            ShapePath {
                strokeWidth: -1
                fillGradient: RadialGradient {
                    centerX: layer.modelData.x * layer.width
                    centerY: layer.modelData.y * layer.height
                    centerRadius: layer.modelData.to
                    focalX: centerX
                    focalY: centerY
                    focalRadius: layer.modelData.from
                    GradientStop { position: 0.0; color: layer.modelData.c }
                    GradientStop { position: 1.0; color: "transparent" }
                }
                startX: 0; startY: 0
                PathLine { x: layer.width; y: 0 }
                PathLine { x: layer.width; y: layer.height }
                PathLine { x: 0; y: layer.height }
                PathLine { x: 0; y: 0 }
            }
        }
    }
}
