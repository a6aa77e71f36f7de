import QtQuick
import Norl

// A one-point separating line as wide as its container.
Rectangle {
    implicitHeight: 1
    height: 1
    width: parent ? parent.width : 0
    color: T.separator
}
