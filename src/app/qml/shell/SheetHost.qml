import QtQuick
import QtQuick.Templates as Tpl
import Norl

// A sheet over the window: shown while `open`, its content built afresh for every showing;
// closing it in any way reports `closed` so the owner of the flag writes it back. A screen reader
// hears it as a dialog named by the sheet's `title`.
Tpl.Dialog {
    id: root
    property bool open: false
    property Component sheet

    // Each sheet has a `title`; the content item is the loader of the sheet.
    title: contentItem.item ? contentItem.item.title : "" // qmllint disable
    parent: Tpl.Overlay.overlay
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: 0
    // The bare template has no size of its own: the sheet is as large as what it shows (without
    // this the panel and every field that takes its width from the sheet had no size at all).
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)
    padding: 0
    modal: true
    // The keyboard goes to the sheet (its first field) while it shows.
    focus: true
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
