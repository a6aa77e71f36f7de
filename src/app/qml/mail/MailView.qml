import QtQuick
import Norl

// The Mail place: the whole-width list, or the compact list beside the open conversation.
Item {
    id: root
    required property AppEnvironment env
    readonly property MailScreen screen: MailScreen {
        env: root.env
    }
    // The open conversation's id; empty shows the whole-width list. An open flag whose
    // conversation cannot be found falls back to the list.
    readonly property string openId: env.ui.conversationOpen ? env.ui.selectedConversationId : ""
    readonly property bool reading: openId.length > 0 && probe.found
    readonly property bool listShown: !env.ui.mailListCollapsed
    // Whether a conversation was open here yet: the reading pane is made then, and kept.
    property bool everRead: false
    onReadingChanged: {
        if (reading)
            everRead = true;
        // The list going out of sight would keep the keyboard, and Tab would go on from a list
        // no one sees, past the open conversation: once the views have changed places, the one
        // in sight takes it.
        if (T.snapshotMode)
            return;
        if (reading ? full.hasKeyboard : compact.hasKeyboard) {
            handOver.always = true;
            handOver.restart();
        } else if (reading) {
            handOver.always = false;
            handOver.restart();
        }
    }
    // A conversation opened from outside the lists (the command bar, which goes with the keyboard
    // it had, or Today) gets the keyboard where an open from the list leaves it: else it falls on
    // nothing and the reader is told of a place the keys do not act on. A control the owner is
    // on elsewhere keeps it.
    Component.onCompleted: {
        if (!T.snapshotMode && reading) {
            handOver.always = false;
            handOver.restart();
        }
    }
    // Shown with the keyboard adrift and nothing of its own to give it back to: on the list in
    // sight, or into the open conversation.
    function takeKeyboardOnShow() {
        if (!T.snapshotMode) {
            handOver.always = false;
            handOver.restart();
        }
    }
    function keyboardAdrift() {
        const now = root.Window.activeFocusItem;
        return !now || !now.visible || !now.activeFocusOnTab;
    }
    Timer {
        id: handOver
        interval: 0
        // Whether the lists had the keyboard; else only a keyboard on nothing is taken.
        property bool always: true
        onTriggered: {
            if (!always && !root.keyboardAdrift())
                return;
            if (!root.reading)
                full.takeKeyboard();
            else if (root.listShown)
                compact.takeKeyboard();
            else if (pane.item)
                pane.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason);
        }
    }

    objectName: "mailView"

    ConversationContextMenu {
        id: menu
        screen: root.screen
    }
    // Whether the open conversation is there; the reading pane works out the rest.
    ConversationPane {
        id: probe
        findOnly: true
        env: root.env
        conversationId: root.openId
    }

    Surface {
        objectName: "mailSurface"
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.rightMargin: 8
        anchors.bottomMargin: 8
        kind: "paper"
        radius: 18

        FullMailList {
            id: full
            anchors.fill: parent
            visible: !root.reading
            env: root.env
            screen: root.screen
            menu: menu
        }
        Item {
            anchors.fill: parent
            visible: root.reading

            Item {
                id: compactSlot
                width: root.listShown ? 337 : 0
                height: parent.height
                clip: true
                Behavior on width {
                    enabled: !T.snapshotMode
                    NumberAnimation {
                        duration: 200
                        easing.type: Easing.OutQuad
                    }
                }
                CompactMailList {
                    id: compact
                    width: 336
                    height: parent.height
                    x: root.listShown ? 0 : -width
                    opacity: root.listShown ? 1 : 0
                    env: root.env
                    screen: root.screen
                    menu: menu
                    Behavior on x {
                        enabled: !T.snapshotMode
                        NumberAnimation {
                            duration: 200
                            easing.type: Easing.OutQuad
                        }
                    }
                    Behavior on opacity {
                        enabled: !T.snapshotMode
                        NumberAnimation {
                            duration: 200
                        }
                    }
                }
                Rectangle {
                    x: 336
                    width: 1
                    height: parent.height
                    color: T.separator
                }
            }
            // One reading pane, made at the first open and then kept: another conversation is
            // given to the same view, which starts it afresh (at the top, its cards and foot made
            // anew), so an open does not make the toolbar, the list and the header again.
            Loader {
                id: pane
                anchors.left: compactSlot.right
                anchors.right: parent.right
                height: parent.height
                active: root.reading || root.everRead
                sourceComponent: ConversationView {
                    env: root.env // qmllint disable unqualified
                    conversationId: root.reading ? root.openId : "" // qmllint disable unqualified
                }
            }
        }
    }
}
