import QtQuick
import Norl

// A button that is off takes no keyboard, so Tab would pass it by unheard. While `button` is off
// this stand-in, laid over it, is the Tab stop in its place, ringed, and the reader's focus goes to
// the button, which it hears with the button's description (say there why it is off: Qt Quick
// reports no item to a reader as disabled). Keys on it do nothing. Once the button can act the
// keyboard moves onto it. The button sets `Accessible.focused: stop.activeFocus`.
Item {
    id: root
    required property Item button

    anchors.fill: button
    activeFocusOnTab: !button.enabled && !T.snapshotMode
    Accessible.ignored: true
    onActiveFocusChanged: if (activeFocus) ReaderFocus.follow(root.button)
    readonly property bool buttonOn: button.enabled
    onButtonOnChanged: if (buttonOn && activeFocus) button.forceActiveFocus(Qt.TabFocusReason)
    FocusRing {
        shown: root.activeFocus
        controlRadius: height / 2
    }
}
