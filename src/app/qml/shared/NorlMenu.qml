import QtQuick
import QtQuick.Controls
import Norl

// A pop-up menu drawn with the design tokens in either scheme: a raised panel with rows in the
// body font, the row under the pointer or the keys on the accent colour.
Menu {
    id: root
    padding: 5
    overlap: 1
    delegate: NorlMenuItem {}
    background: Surface {
        implicitWidth: 200
        implicitHeight: 30
        kind: "raised"
        radius: 8
    }
}
