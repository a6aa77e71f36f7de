import QtQuick
import QtQuick.Controls
import Norl

// The divider between groups of a NorlMenu: a hairline in the separator colour.
MenuSeparator {
    topPadding: 4
    bottomPadding: 4
    leftPadding: 10
    rightPadding: 10
    contentItem: Rectangle {
        implicitWidth: 180
        implicitHeight: 1
        color: T.separator
    }
}
