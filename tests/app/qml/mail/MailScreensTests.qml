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
    }
}
