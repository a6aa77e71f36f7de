import QtQuick
import Norl

// The reading pane: toolbar, the scrolling conversation, and the foot that never scrolls away.
Item {
    id: root
    required property AppEnvironment env
    required property string conversationId
    readonly property ConversationPane pane: ConversationPane {
        env: root.env
        conversationId: root.conversationId
    }

    objectName: "conversationView"

    // Another conversation in the same view starts afresh: what is made for one conversation
    // (the cards, the foot, a sending card waiting to be revealed) never carries over.
    onConversationIdChanged: {
        revealTimer.stop();
        revealTimer.card = null;
        scroll.remakeBelow();
        footLoader.active = false;
        footLoader.active = true;
    }

    // Scrolls just far enough that the sending card's foot is in view.
    function revealSendingCard(card: Item) {
        const bottom = card.mapToItem(scroll.contentItem, 0, card.height).y + 12;
        const most = Math.max(scroll.originY, scroll.originY + scroll.contentHeight - scroll.height);
        if (bottom > scroll.contentY + scroll.height)
            scroll.contentY = Math.min(most, bottom - scroll.height);
    }

    // Reveals the sending card once the frame that made it is laid out.
    Timer {
        id: revealTimer
        property Item card: null
        interval: 0
        onTriggered: if (card) root.revealSendingCard(card)
    }

    ConversationToolbar {
        id: toolbar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        env: root.env
        pane: root.pane
    }
    MessagesBlock {
        id: scroll
        objectName: "conversationScroll"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: toolbar.bottom
        anchors.bottom: foot.top
        env: root.env
        pane: root.pane
        // In a still picture the sending card stays in view as the list works out its length.
        onContentHeightChanged: if (T.snapshotMode && revealTimer.card) root.revealSendingCard(revealTimer.card)
        above: Column {
            spacing: 14

            Column {
                objectName: "header"
                width: parent.width
                spacing: 8
                TextEdit {
                    textFormat: TextEdit.PlainText
                    objectName: "subject"
                    width: parent.width
                    horizontalAlignment: TextEdit.AlignLeft
                    text: root.pane.subject // qmllint disable unqualified
                    Accessible.role: Accessible.StaticText
                    Accessible.name: T.spoken([text])
                    font: T.title
                    color: T.textPrimary
                    wrapMode: TextEdit.Wrap
                    readOnly: true
                    selectByMouse: true
                }
                Row {
                    spacing: 8
                    AccountSquare {
                        anchors.verticalCenter: parent.verticalCenter
                        accountColor: root.pane.accountColor // qmllint disable unqualified
                        size: 8
                    }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "metaLine"
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.pane.metaLine // qmllint disable unqualified
                        Accessible.role: Accessible.StaticText
                        Accessible.name: T.spoken([text])
                        font: T.caption
                        color: T.textSecondary
                    }
                }
                Item {
                    visible: root.pane.chips.length > 0 // qmllint disable unqualified
                    width: parent.width
                    height: visible ? chipRow.height + 2 : 0
                    Flow {
                        id: chipRow
                        y: 2
                        width: parent.width
                        spacing: 6
                        Repeater {
                            model: root.pane.chips // qmllint disable unqualified
                            delegate: ContextChipView {
                                required property var modelData
                                icon: modelData.icon
                                text: modelData.text
                            }
                        }
                    }
                }
            }
            NoteCard {
                width: parent.width
                pane: root.pane // qmllint disable unqualified
            }
        }
        below: Column {
            spacing: 14

            Loader {
                width: parent.width
                active: root.pane.hasFailedCard // qmllint disable unqualified
                visible: active
                sourceComponent: FailedCard {
                    env: root.env // qmllint disable unqualified
                    pane: root.pane // qmllint disable unqualified
                    item: root.pane.failedCard // qmllint disable unqualified
                }
            }
            Loader {
                id: sendingLoader
                width: parent.width
                active: root.pane.hasSendingCard // qmllint disable unqualified
                visible: active
                // A message in its undo window shows its Undo: the card comes into view when it
                // appears (and, in a still picture, whenever the conversation above it grows).
                onLoaded: {
                    revealTimer.card = sendingLoader; // qmllint disable unqualified
                    revealTimer.restart(); // qmllint disable unqualified
                }
                onHeightChanged: if (T.snapshotMode) root.revealSendingCard(sendingLoader) // qmllint disable unqualified
                onYChanged: if (T.snapshotMode) root.revealSendingCard(sendingLoader) // qmllint disable unqualified
                sourceComponent: SendingCard {
                    env: root.env // qmllint disable unqualified
                    pane: root.pane // qmllint disable unqualified
                    item: root.pane.sendingCard // qmllint disable unqualified
                }
            }
            Loader {
                width: parent.width
                active: root.pane.hasHeldCard // qmllint disable unqualified
                visible: active
                sourceComponent: HeldCard {
                    env: root.env // qmllint disable unqualified
                    pane: root.pane // qmllint disable unqualified
                    item: root.pane.heldCard // qmllint disable unqualified
                }
            }
            Loader {
                width: parent.width
                active: root.pane.hasDraftCard // qmllint disable unqualified
                visible: active
                sourceComponent: DraftCard {
                    env: root.env // qmllint disable unqualified
                    pane: root.pane // qmllint disable unqualified
                    draft: root.pane.draftCard // qmllint disable unqualified
                }
            }
        }
    }
    Item {
        id: foot
        objectName: "foot"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: root.pane.foot.length > 0 ? footLoader.height + 20 : 0
        Loader {
            id: footLoader
            x: 22
            y: 4
            width: Math.min(760, root.width) - 44
            sourceComponent: root.pane.foot === "run" ? runComponent
                           : root.pane.foot === "composer" ? composerComponent
                           : root.pane.foot === "resting" ? restingComponent : null
        }
    }
    Component {
        id: runComponent
        RunCard {
            env: root.env // qmllint disable unqualified
            pane: root.pane // qmllint disable unqualified
            run: root.pane.run // qmllint disable unqualified
        }
    }
    Component {
        id: composerComponent
        Composer {
            env: root.env // qmllint disable unqualified
            pane: root.pane // qmllint disable unqualified
        }
    }
    Component {
        id: restingComponent
        RestingComposer {
            env: root.env // qmllint disable unqualified
            pane: root.pane // qmllint disable unqualified
        }
    }
}
