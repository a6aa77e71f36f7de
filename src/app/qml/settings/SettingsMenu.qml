import QtQuick
import Norl

// A pop-up menu drawn as a pop-up button on paper, or as any label its owner puts in place.
// In snapshot mode only the label is drawn.
Item {
    id: root
    property string text
    // A chip in place of the pop-up label (the sources' "Connected").
    property string chip
    default property alias items: menu.contentData
    // The label of the settings row it stands in: what the menu chooses, for a screen reader.
    property string rowTitle

    Accessible.role: Accessible.ButtonMenu
    Accessible.name: T.spoken([rowTitle.length > 0 ? rowTitle : text])
    Accessible.description: T.spoken([chip.length > 0 ? chip : text])
    Accessible.onPressAction: if (!T.snapshotMode) menu.popup(root, 0, root.height)

    implicitWidth: chip.length > 0 ? chipLabel.implicitWidth : popupLabel.implicitWidth
    implicitHeight: chip.length > 0 ? chipLabel.implicitHeight : popupLabel.implicitHeight

    PopupLabel {
        id: popupLabel
        visible: root.chip.length === 0
        text: root.text
    }
    Chip {
        id: chipLabel
        visible: root.chip.length > 0
        text: root.chip
        tone: "done"
    }
    TapHandler {
        enabled: !T.snapshotMode
        onTapped: menu.popup(root, 0, root.height)
    }
    NorlMenu {
        id: menu
    }
}
