import QtQuick
import QtQuick.Controls
import Norl

// The conversation's scrolling column: what the pane puts above (the subject block, the note
// card), the fold over the earlier messages, the messages from the last one someone else sent,
// and what the pane puts below (the cards). A view is made only for the messages in and near
// sight, so a conversation of any length opens, unfolds and scrolls at the same cost. In
// snapshot mode nothing scrolls: the column sits at the top.
ListView {
    id: root
    required property AppEnvironment env
    required property ConversationPane pane
    property Component above: null
    property Component below: null
    // The column: at most 760 wide, 22 in from the left and right.
    readonly property real columnWidth: Math.min(760, width) - 44

    clip: true
    interactive: !T.snapshotMode
    boundsBehavior: Flickable.StopAtBounds
    keyNavigationEnabled: false
    currentIndex: -1
    // A still picture makes the whole column at once, as it shows it. A live one makes views
    // only near sight: a list that keeps views far out of sight makes all of them at once when
    // the earlier messages are unfolded above.
    cacheBuffer: T.snapshotMode ? Math.max(0, height) : 320
    spacing: 18
    model: root.pane.shown
    // Unfolding inserts the earlier messages at the top: they show under the fold, where the
    // owner was looking, rather than above the messages that were already shown.
    // Another conversation opens at its top.
    Connections {
        target: root.pane.shown
        function onRowsInserted(parent: var, first: int) {
            if (first === 0)
                root.positionViewAtBeginning();
        }
        function onModelReset() {
            root.positionViewAtBeginning();
        }
    }
    // Makes what the pane puts below anew (for another conversation).
    signal remakeBelow
    // What a view of a conversation just left reads until it goes: the model was reset under it,
    // and its row reads as nothing.
    readonly property var noMessage: ({
            id: "",
            unreadable: false,
            sender: "",
            senderEmail: "",
            initials: "",
            isFromMe: false,
            date: new Date(NaN),
            sentBy: "",
            html: "",
            text: "",
            attachments: [],
            bodyMissing: false
        })
    ScrollBar.vertical: ScrollBar {
        visible: !T.snapshotMode
        policy: ScrollBar.AsNeeded
        // The bar never takes the keyboard (the view scrolls by keys); a reader should not offer it.
        Accessible.focusable: false
    }
    // A notch moves as far as it does over a mail body's web view.
    WheelScroll {
        view: root
    }

    // The header, delegate and footer read the list's own properties by its id.
    // qmllint disable unqualified
    header: Column {
        x: 22
        width: root.columnWidth
        topPadding: 4
        // The gap to the first message: the messages' own spacing below the fold, else the
        // column's (the fold's column takes none when nothing in it shows).
        bottomPadding: root.count === 0 ? 0 : fold.visible ? 18 : 14
        spacing: 14

        Loader {
            width: parent.width
            sourceComponent: root.above
        }
        Column {
            width: parent.width
            spacing: 18
            Item {
                id: fold
                objectName: "fold"
                visible: root.pane.hiddenCount >= 1
                enabled: root.pane.foldEnabled
                Accessible.role: Accessible.Button
                Accessible.name: T.spoken([root.pane.foldText])
                Accessible.onPressAction: root.env.ui.showEarlier = true
                // A Tab stop between the toolbar and the reply prompt; Return or Space unfolds.
                activeFocusOnTab: !T.snapshotMode
                // Tab brought the keyboard here: Return is the fold's, not the list's.
                readonly property bool visualFocus: activeFocus
                Keys.onReturnPressed: unfoldByKey()
                Keys.onEnterPressed: unfoldByKey()
                Keys.onSpacePressed: unfoldByKey()
                // The fold goes away as it opens: the keyboard moves on to the next stop first,
                // so it is not dropped with it.
                function unfoldByKey() {
                    const next = nextItemInFocusChain(true);
                    if (next && next !== fold)
                        next.forceActiveFocus(Qt.TabFocusReason);
                    root.env.ui.showEarlier = true;
                }
                width: parent.width
                height: 18
                FocusRing {
                    shown: fold.activeFocus
                    controlRadius: 4
                }
                Text {
                    id: foldLabel
                    textFormat: Text.PlainText
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.pane.foldText
                    font: T.caption
                    color: T.textTertiary
                }
                Rectangle {
                    anchors.left: foldLabel.right
                    anchors.leftMargin: 10
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    height: 1
                    color: T.separator
                }
                TapHandler {
                    onTapped: root.env.ui.showEarlier = true
                }
            }
            Text {
                textFormat: Text.PlainText
                width: parent.width
                visible: !root.pane.hasMessages
                text: root.pane.snippet
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.reading
                color: T.textPrimary
                lineHeightMode: Text.FixedHeight
                lineHeight: font.pixelSize + 5
                wrapMode: Text.WordWrap
            }
        }
    }

    delegate: Item {
        id: slot
        required property var message
        width: root.width
        height: view.implicitHeight
        MessageView {
            id: view
            x: 22
            width: root.columnWidth
            env: root.env
            pane: root.pane
            message: slot.message ?? root.noMessage
            scroller: root
        }
    }

    footer: Column {
        x: 22
        width: root.columnWidth
        // The cards stand 14 below the messages; the column ends 20 below its last item.
        topPadding: belowLoader.height > 0 ? 14 : 0
        bottomPadding: 20

        Loader {
            id: belowLoader
            width: parent.width
            sourceComponent: root.below
            Connections {
                target: root
                function onRemakeBelow() {
                    belowLoader.active = false;
                    belowLoader.active = true;
                }
            }
        }
    }
    // qmllint enable unqualified
}
