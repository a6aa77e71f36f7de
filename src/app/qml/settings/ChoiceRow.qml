import QtQuick
import Norl

// A row that picks one of several (a program, a level): a click, or Space or Return once Tab has
// brought the keyboard to it, chooses it; a screen reader hears it as a radio button.
Item {
    id: root
    // What the row chooses, and whether it is the one chosen now.
    property string name
    property string detail
    property bool checked: false
    // False while it cannot be chosen (a program not on this computer).
    property bool available: true
    signal chosen()

    function choose() {
        if (root.available)
            root.chosen();
    }

    activeFocusOnTab: !T.snapshotMode
    Accessible.role: Accessible.RadioButton
    Accessible.name: T.spoken([name])
    Accessible.description: T.spoken([detail])
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onPressAction: root.choose()
    Keys.onSpacePressed: root.choose()
    Keys.onReturnPressed: root.choose()
    Keys.onEnterPressed: root.choose()

    TapHandler {
        onTapped: root.choose()
    }
    FocusRing {
        shown: root.activeFocus
        controlRadius: 8
    }
}
