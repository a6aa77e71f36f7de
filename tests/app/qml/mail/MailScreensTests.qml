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
