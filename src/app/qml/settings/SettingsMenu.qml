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
    Accessible.onPressAction: if (!T.snapshotMode) root.open(false)

    // Opened from the keys, the row it now stands on is highlighted, so the arrows start there
    // and Return picks it; when it closes without taking the keyboard elsewhere, the keyboard
    // comes back here.
    function open(byKeys) {
        menu.popup(root, 0, root.height);
        if (!byKeys)
            return;
        let current = 0;
        for (let i = 0; i < menu.count; ++i) {
            const item = menu.itemAt(i);
            if (item && item.text === root.text)
                current = i;
        }
        menu.currentIndex = current;
    }

    // In the Tab chain like any control; Space, Return and Down open it.
    activeFocusOnTab: !T.snapshotMode
    Keys.onSpacePressed: root.open(true)
    Keys.onReturnPressed: root.open(true)
    Keys.onEnterPressed: root.open(true)
    Keys.onDownPressed: root.open(true)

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
    FocusRing {
        shown: root.activeFocus
        controlRadius: root.height / 2
    }
    TapHandler {
        enabled: !T.snapshotMode
        onTapped: root.open(false)
    }
    NorlMenu {
        id: menu
        onClosed: {
            const focused = root.Window.activeFocusItem;
            if (root.visible && (!focused || focused === root.Window.contentItem))
                root.forceActiveFocus(Qt.TabFocusReason);
        }
    }
}
