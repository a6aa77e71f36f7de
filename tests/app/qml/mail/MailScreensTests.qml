import QtQuick
import QtTest
import Norl
import MailTest

Item {
    id: scene
    width: 1200
    height: 800

    Component {
        id: mailComponent
        MailView {
            width: scene.width
            height: scene.height
            env: Fixture.env
        }
    }

    TestCase {
        name: "MailScreens"
        when: windowShown

        function shoot(item, name) {
            if (Fixture.shots.length > 0)
                grabImage(item).save(Fixture.shots + "/" + name + ".png");
        }

        function test_rowClickOpensTheConversation() {
            Fixture.reset();
            const view = createTemporaryObject(mailComponent, scene);
            verify(view);
            const list = findChild(view, "mailList");
            verify(list);
            tryVerify(() => list.count > 0);
            shoot(view, "list");
            const rowId = Fixture.env.mailRows.idAt(0);
            const row = findChild(list, "row-" + rowId);
            verify(row);
            mouseClick(row, row.width - 60, row.height / 2);  // the gap before the time
            compare(Fixture.env.ui.selectedConversationId, rowId);
            compare(Fixture.env.ui.conversationOpen, true);
            tryVerify(() => findChild(view, "conversationView") !== null);

            shoot(view, "open");
        }

        function test_selectionChangeScrollsAndAClearedOneDoesNot() {
            Fixture.reset(60);
            const view = createTemporaryObject(mailComponent, scene);
            const list = findChild(view, "mailList");
            tryVerify(() => list.count === 60);
            compare(list.contentY, list.originY, "the first showing scrolls nothing");
            Fixture.env.ui.selectedConversationId = "c50";
            const inView = () => {
                const row = findChild(list, "row-c50");
                if (!row)
                    return false;
                const top = row.mapToItem(list, 0, 0).y;
                return top >= -0.5 && top + row.height <= list.height + 0.5;
            };
            tryVerify(inView, 2000, "the selected row comes into view");
            // The least distance: the row ends at the list's bottom edge; the next one down is
            // reached by an animated step.
            const row = findChild(list, "row-c50");
            fuzzyCompare(row.mapToItem(list, 0, 0).y + row.height, list.height, 1);
            Fixture.env.ui.selectedConversationId = "c51";
            const stepped = list.contentY;
            tryVerify(() => {
                const next = findChild(list, "row-c51");
                return next && Math.abs(next.mapToItem(list, 0, 0).y + next.height - list.height) < 1;
            }, 1000);
            verify(list.contentY > stepped);
            wait(200);  // the step's animation ends
            const before = list.contentY;
            Fixture.env.ui.selectedConversationId = "";
            wait(250);
            compare(list.contentY, before);
        }
    
        // The list out of sight (the compact one beside the whole-width list) follows the
        // selection at once, where the one in sight eases to it.
        function test_aListOutOfSightFollowsTheSelectionAtOnce() {
            Fixture.reset(60);
            const view = createTemporaryObject(mailComponent, scene);
            const list = findChild(view, "mailList");
            const compact = findChild(view, "compactList");
            tryVerify(() => list.count === 60 && compact.count === 60);
            verify(!compact.visible);
            const bottomOf = (inList, name) => {
                const row = findChild(inList, name);
                return row ? row.mapToItem(inList, 0, 0).y + row.height : NaN;
            };
            Fixture.env.ui.selectedConversationId = "c40";
            tryVerify(() => Math.abs(bottomOf(list, "row-c40") - list.height) < 1, 2000);
            tryVerify(() => Math.abs(bottomOf(compact, "compact-c40") - compact.height) < 1, 2000);
            wait(200);  // any step's animation ends
            const shown = list.contentY;
            Fixture.env.ui.selectedConversationId = "c41";
            fuzzyCompare(bottomOf(compact, "compact-c41"), compact.height, 1);
            compare(list.contentY, shown, "the list in sight has not moved before a frame");
            tryVerify(() => Math.abs(bottomOf(list, "row-c41") - list.height) < 1, 1000);
        }

        // A wheel notch moves either list three rows at once, with no glide after it.
        function test_aWheelNotchMovesTheListsAtOnce() {
            Fixture.reset(60);
            const view = createTemporaryObject(mailComponent, scene);
            const list = findChild(view, "mailList");
            tryVerify(() => list.count === 60);
            const notch = Qt.styleHints.wheelScrollLines * 40;
            mouseWheel(list, list.width / 2, list.height / 2, 0, -120);
            fuzzyCompare(list.contentY - list.originY, notch, 0.5);
            compare(list.moving, false);
            Fixture.env.selectConversation("c0", true);
            tryVerify(() => findChild(view, "compactList") !== null);
            const compact = findChild(view, "compactList");
            tryVerify(() => compact.count === 60);
            const from = compact.contentY;
            mouseWheel(compact, compact.width / 2, compact.height / 2, 0, -120);
            fuzzyCompare(compact.contentY - from, notch, 0.5);
            compare(compact.moving, false);
        }

        function openFirst(view) {
            const list = findChild(view, "mailList");
            tryVerify(() => list.count > 0);
            const rowId = Fixture.env.mailRows.idAt(0);
            Fixture.env.selectConversation(rowId, true);
            tryVerify(() => findChild(view, "conversationView") !== null);
            return findChild(view, "conversationView");
        }

        function test_switchingTheComposerModeKeepsTheReplyAndMovesTheFocus() {
            Fixture.reset(3);
            const view = createTemporaryObject(mailComponent, scene);
            const pane = openFirst(view);
            const resting = findChild(pane, "restingComposer");
            verify(resting);
            mouseClick(resting);
            compare(Fixture.env.ui.composer, "reply");
            const composer = findChild(pane, "composer");
            tryVerify(() => composer !== null && findChild(composer, "replyField") !== null);
            const replyField = findChild(composer, "replyField");
            const send = findChild(composer, "send");
            compare(send.enabled, false, "an empty reply cannot be sent");
            replyField.text = "\n\n";
            compare(send.enabled, false, "line breaks alone cannot be sent");
            replyField.text = "Sounds good";
            compare(Fixture.env.ui.replyText, "Sounds good");
            compare(send.enabled, true);
            shoot(view, "composer-reply");

            const modes = findChild(composer, "modes");
            mouseClick(findChild(modes, "segment-handoff"));
            compare(Fixture.env.ui.composer, "handoff");
            const instruction = findChild(composer, "instructionField");
            tryVerify(() => instruction.activeFocus || findChild(instruction, "").activeFocus || instruction.Window.activeFocusItem !== null && isInside(instruction.Window.activeFocusItem, instruction), 1000);
            compare(Fixture.env.ui.replyText, "Sounds good", "the reply stays");
            compare(findChild(composer, "handOff").enabled, false);
            shoot(view, "composer-handoff");
            mouseClick(findChild(modes, "segment-reply"));
            tryVerify(() => isInside(replyField.Window.activeFocusItem, replyField), 1000);
        }

        // The view of the open conversation `id` (the view of the last one may linger a moment).
        function paneOf(view, id) {
            let found = null;
            tryVerify(() => {
                found = findChild(view, "conversationView");
                return found !== null && found.conversationId === id;
            }, 1000);
            return found;
        }
        // Opens the sample conversation that has an agent's draft and returns the draft's card.
        function openDraft(view) {
            Fixture.env.goTo("mail");
            const list = findChild(view, "mailList");
            tryVerify(() => list.count > 0);
            Fixture.env.selectConversation("c-sofia", true);
            const card = findChild(paneOf(view, "c-sofia"), "draftCard");
            verify(card);
            waitForRendering(view);
            return card;
        }

        // Edit (the button or R) gives the draft's editor the keyboard, as replying gives the
        // reply field: what the owner types goes into the draft, not to the single-key commands;
        // the end of the editing gives it back.
        function test_editingTheDraftGivesTheEditorTheKeyboard() {
            Fixture.reset();
            const view = createTemporaryObject(mailComponent, scene);
            const card = openDraft(view);
            const editor = findChild(card, "draftEditor");
            mouseClick(findChild(card, "edit"));
            compare(Fixture.env.ui.editingDraft, true);
            tryVerify(() => isInside(editor.Window.activeFocusItem, editor), 1000);
            waitForRendering(card);
            mouseClick(findChild(card, "cancel"));
            compare(Fixture.env.ui.editingDraft, false);
            verify(!isInside(editor.Window.activeFocusItem, editor));
            Fixture.env.reply();
            tryVerify(() => isInside(editor.Window.activeFocusItem, editor), 1000);
            // Escape ends the editing and gives up the keyboard: the hidden editor keeps none
            // (the single-key commands work again).
            verify(Fixture.env.escapeWhileEditing());
            compare(Fixture.env.ui.editingDraft, false);
            verify(!isInside(editor.Window.activeFocusItem, editor), "the hidden editor has the keyboard");
        }

        // Each Edit puts the stored draft into the editor: words typed and cancelled before do
        // not stay in the field, where Send would not send them.
        function test_draftEditorShowsTheStoredDraftOnEveryEdit() {
            Fixture.reset();
            const view = createTemporaryObject(mailComponent, scene);
            const card = openDraft(view);
            const stored = findChild(card, "draftBody").text;
            verify(stored.length > 0);
            const editor = findChild(card, "draftEditor");
            mouseClick(findChild(card, "edit"));
            compare(Fixture.env.ui.editingDraft, true);
            compare(editor.text, stored);
            mouseClick(editor, 20, 10);  // into the text, as the owner would
            keyClick(Qt.Key_End, Qt.ControlModifier);
            for (const c of " Thanks")
                keyClick(c);
            compare(Fixture.env.ui.draftText, stored + " Thanks");
            compare(editor.text, stored + " Thanks");

            waitForRendering(card);
            mouseClick(findChild(card, "cancel"));
            compare(Fixture.env.ui.editingDraft, false);
            compare(findChild(card, "draftBody").text, stored, "the stored draft is unchanged");
            waitForRendering(card);
            mouseClick(findChild(card, "edit"));
            compare(Fixture.env.ui.draftText, stored);
            compare(editor.text, stored, "the cancelled words left the editor");
            mouseClick(editor, 20, 10);
            keyClick(Qt.Key_End, Qt.ControlModifier);
            keyClick("!");
            compare(Fixture.env.ui.draftText, stored + "!", "what Send saves is what shows");
        }

        // The reply rests with its text kept; replying again shows that text with the keyboard in
        // the field.
        function test_replyKeptWhileTheComposerRests() {
            Fixture.reset(3);
            const view = createTemporaryObject(mailComponent, scene);
            Fixture.env.goTo("mail");
            const pane = openFirst(view);
            waitForRendering(view);
            mouseClick(findChild(pane, "restingComposer"));
            tryVerify(() => findChild(pane, "replyField") !== null);
            let field = findChild(pane, "replyField");
            tryVerify(() => isInside(field.Window.activeFocusItem, field), 1000);
            for (const c of "Fine")
                keyClick(c);
            compare(Fixture.env.ui.replyText, "Fine");
            verify(Fixture.env.escapeWhileEditing(), "Escape puts the composer to rest");
            compare(Fixture.env.ui.composer, "resting");
            Fixture.env.reply();
            tryVerify(() => findChild(pane, "replyField") !== null);
            field = findChild(pane, "replyField");
            compare(field.text, "Fine");
            tryVerify(() => isInside(field.Window.activeFocusItem, field), 1000);
            // Another conversation starts with an empty reply.
            const otherId = Fixture.env.mailRows.idAt(1);
            Fixture.env.selectConversation(otherId, true);
            Fixture.env.reply();
            const other = paneOf(view, otherId);
            tryVerify(() => findChild(other, "replyField") !== null);
            compare(findChild(other, "replyField").text, "");
            compare(Fixture.env.ui.replyText, "");
        }

        // The next conversation opens at its top, folded, in the pane the last one was read in,
        // however far down the last one was read.
        function test_anotherConversationOpensAtItsTopFolded() {
            // The views the last conversation leaves read nothing amiss on their way out.
            failOnWarning(/MessageView\.qml/);
            Fixture.reset(3);
            Fixture.addMessages("c0", 40);
            Fixture.addMessages("c1", 40);
            const view = createTemporaryObject(mailComponent, scene);
            Fixture.env.goTo("mail");
            Fixture.env.selectConversation("c0", true);
            let pane = paneOf(view, "c0");
            const scroll = findChild(pane, "conversationScroll");
            Fixture.env.ui.showEarlier = true;
            tryVerify(() => scroll.count === 40);
            scroll.positionViewAtEnd();
            tryVerify(() => scroll.atYEnd && !scroll.atYBeginning);

            Fixture.env.selectConversation("c1", true);
            pane = paneOf(view, "c1");
            const next = findChild(pane, "conversationScroll");
            tryCompare(next, "count", 2);
            tryVerify(() => next.atYBeginning, 1000, "the next conversation starts at its top");
            compare(findChild(pane, "fold").visible, true);
            compare(findChild(pane, "subject").text, "Subject c1");
        }

        // A message whose body was never downloaded says so where its body goes: downloading, then
        // why not with Try again, which the keyboard reaches; the body then takes the line's place
        // and the keyboard that pressed Try again is on it. A body that is empty shows nothing.
        function test_aMissingBodySaysWhyUntilTryAgainBringsIt() {
            Fixture.reset(1);
            Fixture.addUndownloaded("c0");
            Fixture.holdBodies();
            const view = createTemporaryObject(mailComponent, scene);
            Fixture.env.goTo("mail");
            Fixture.env.selectConversation("c0", true);
            const pane = paneOf(view, "c0");
            const scroll = findChild(pane, "conversationScroll");
            tryCompare(scroll, "count", 2);
            const missing = scroll.itemAtIndex(0);
            const empty = scroll.itemAtIndex(1);
            const line = findChild(missing, "bodyLine");
            const again = findChild(missing, "loadAgain");
            const body = findChild(missing, "bodyText");
            compare(line.text, "Downloading\u2026");
            verify(line.visible);
            compare(line.Accessible.name, "Downloading\u2026", "the reader hears the line");
            verify(!again.visible);
            verify(!findChild(empty, "bodyMissing").visible, "an empty body shows no line");
            verify(findChild(empty, "bodyText").visible);
            compare(findChild(empty, "bodyText").text, "");

            tryVerify(() => Fixture.bodiesWaiting());
            Fixture.releaseBodies("Connecting to imap.example.com:993 timed out after 30 s");
            tryCompare(line, "text", "Not downloaded: Norl could not reach the server. "
                       + "Check your connection and try again.");
            verify(again.visible);
            verify(again.activeFocusOnTab, "Try again is a Tab stop");
            shoot(view, "body-not-downloaded");

            Fixture.holdBodies();
            again.forceActiveFocus(Qt.TabFocusReason);
            keyClick(Qt.Key_Return);
            compare(line.text, "Downloading\u2026");
            verify(line.activeFocus, "the keyboard stays on the line while it downloads");
            // Failing again gives the keyboard back to Try again.
            tryVerify(() => Fixture.bodiesWaiting());
            Fixture.releaseBodies("Connecting timed out");
            tryVerify(() => again.visible && again.activeFocus, 1000, "Try again has the keyboard");

            Fixture.holdBodies();
            keyClick(Qt.Key_Return);
            verify(line.activeFocus);
            tryVerify(() => Fixture.bodiesWaiting());
            Fixture.releaseBodies("");
            tryVerify(() => {
                Fixture.deliver();
                return body.visible && body.text === "The body of c0u";
            });
            verify(!line.visible);
            tryVerify(() => body.activeFocus, 1000, "the keyboard is on the body that replaced the line");
            compare(scroll.itemAtIndex(0), missing, "the same view shows the body");
        }

        function isInside(item, ancestor) {
            for (let i = item; i; i = i.parent)
                if (i === ancestor)
                    return true;
            return false;
        }

        function test_sampleCardsShow() {
            Fixture.reset();
            const view = createTemporaryObject(mailComponent, scene);
            openFirst(view);
            // Every sample conversation opens and draws its cards and foot.
            for (let i = 0; i < Fixture.env.mailRows.count; ++i) {
                Fixture.env.selectConversation(Fixture.env.mailRows.idAt(i), true);
                const pane = findChild(view, "conversationView");
                tryVerify(() => pane !== null);
                wait(50);
                shoot(view, "conversation-" + i);
            }
        }
    }
}
