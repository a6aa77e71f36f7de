import QtQuick
import QtQuick.Templates as Tpl
import Norl

// A sheet over the window: shown while `open`, its content built afresh for every showing;
// closing it in any way reports `closed` so the owner of the flag writes it back.
Tpl.Popup {
    id: root
    property bool open: false
    property Component sheet

    parent: Tpl.Overlay.overlay
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: 0
    padding: 0
    modal: true
    closePolicy: Tpl.Popup.CloseOnEscape
    onOpenChanged: root.visible = root.open
    Component.onCompleted: root.visible = root.open

    Tpl.Overlay.modal: Rectangle {
        color: T.scrim
    }
    background: Surface {
        kind: "raised"
        radius: 12
    }
    contentItem: Loader {
        active: root.visible
        sourceComponent: root.sheet
    }
}
