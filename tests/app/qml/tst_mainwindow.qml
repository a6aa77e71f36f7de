import QtQuick
import QtTest
import Norl

Item {
    id: scene
    width: 1240
    height: 780

    Component {
        id: rootComponent
        RootView {
            env: App.env
            width: scene.width
            height: scene.height
        }
    }

    TestCase {
        name: "MainWindow"
        when: windowShown

        function init() {
            fixture.reset();
            T.snapshotMode = true;  // no animations: layers come and go at once
        }
        function cleanup() {
            T.snapshotMode = false;
        }
        function makeRoot() {
            const root = createTemporaryObject(rootComponent, scene);
            verify(root);
            return root;
        }

        // Two overlays open: a click lands on the topmost scrim and closes only its layer.
        function test_scrimClearsOnlyItsOwnField() {
            const root = makeRoot();
            App.ui.commandBarOpen = true;
            App.ui.assistantSheet = true;
            waitForRendering(root);
            mouseClick(root, 20, 400);
            compare(App.ui.assistantSheet, false);
            compare(App.ui.commandBarOpen, true);
            mouseClick(root, 20, 400);
            compare(App.ui.commandBarOpen, false);
        }

        // Without a toast the toast layer lets clicks through to the layers below; a showing
        // toast takes the clicks that land on it.
        function test_toastLayerPassesClicksOnlyWhenEmpty() {
            const root = makeRoot();
            App.ui.commandBarOpen = true;
            waitForRendering(root);
            const layer = findChild(root, "toastLayer");
            verify(layer);
            const bottom = root.height - 30;
            const middle = 232 + (root.width - 232) / 2;
            mouseClick(root, middle, bottom);
            compare(App.ui.commandBarOpen, false, "the scrim below got the click");

            fixture.showToast("Archived", true);
            App.ui.commandBarOpen = true;
            waitForRendering(root);
            mouseClick(root, middle, bottom);
            compare(App.ui.commandBarOpen, true, "the toast took the click");
        }

        function test_todayItemOpensOnTheSecondClick() {
            fixture.addTodayItem("t1", "Review the pull request", "https://example.com/pr/1");
            const root = makeRoot();
            waitForRendering(root);
            const row = findChild(root, "needsRow:t:t1");
            verify(row);
            mouseClick(row, 200, row.height / 2);
            compare(App.ui.todaySelection, "t:t1");
            compare(fixture.openedLinks().length, 0);
            mouseClick(row, 200, row.height / 2);
            compare(fixture.openedLinks(), ["https://example.com/pr/1"]);
        }

        function test_conversationRowOpensAtOnce() {
            fixture.addConversation("c1", "Quarterly numbers");
            const root = makeRoot();
            waitForRendering(root);
            const row = findChild(root, "needsRow:c:c1");
            verify(row);
            mouseClick(row, 200, row.height / 2);
            compare(App.ui.place, "mail");
            compare(App.ui.selectedConversationId, "c1");
        }

        function test_sidebarToggleHidesAndShows() {
            const root = makeRoot();
            waitForRendering(root);
            const sidebar = findChild(root, "sidebar");
            verify(sidebar.visible);
            App.ui.sidebarCollapsed = true;
            waitForRendering(root);
            verify(!sidebar.visible);
            App.ui.sidebarCollapsed = false;
        }

        // Line breaks count for the button, but a hand-off needs words: nothing starts and the
        // panel stays.
        function test_handOffEnabledByLineBreaksButStartsNothing() {
            const root = makeRoot();
            fixture.setHandoffRequest("Board sync \u00B7 Today 14:00", "\n\n");
            waitForRendering(root);
            const button = findChild(root, "handOffButton");
            verify(button);
            verify(button.enabled);
            mouseClick(button);
            verify(App.ui.hasHandoffRequest);
            fixture.setHandoffRequest("Board sync \u00B7 Today 14:00", " \t ");
            verify(!button.enabled);
        }

        // With a brief, "Brief" shows the meeting's panel in a popover held open by the view state:
        // dismissing clears the state, a second click opens it again, Escape closes it. Without a
        // brief or note it asks for one and opens no popover.
        function test_briefPopoverFollowsTheViewState() {
            fixture.addConversation("c1", "Quarterly numbers");  // Today shows its cards, not the all-clear view
            fixture.addMeeting("m1", "Board sync", 30, "Numbers are ready.");
            const root = makeRoot();
            const button = findChild(root, "briefButton");
            verify(button);
            mouseClick(button);
            compare(App.env.ui.briefEventId, "m1");
            tryCompare(button.popover, "opened", true);
            verify(button.popover.contentItem.available);
            button.popover.close();
            compare(App.env.ui.briefEventId, "");
            mouseClick(button);
            tryCompare(button.popover, "opened", true);
            App.env.escape();
            tryCompare(button.popover, "opened", false);
            compare(App.env.ui.briefEventId, "");
        }
        function test_briefWithoutBriefOrNoteOpensNoPopover() {
            fixture.addConversation("c1", "Quarterly numbers");
            fixture.addMeeting("m2", "Design crit", 30, "");
            const root = makeRoot();
            const button = findChild(root, "briefButton");
            verify(button);
            verify(button.visible);
            mouseClick(button);
            compare(App.env.ui.briefEventId, "");
            verify(!button.popover.opened);
        }
        function test_commandBarFieldHasFocusAfterOpening() {
            T.snapshotMode = false;
            const root = makeRoot();
            App.env.openCommandBar();
            const field = findChild(root, "commandField");
            verify(field);
            wait(100);  // the field takes the keyboard at once and again a moment later
            keyClick(Qt.Key_A);
            tryCompare(App.ui, "commandText", "a");
        }
        // A filter word typed in the field becomes a chip and leaves the field, every time: the
        // field follows the text the bar keeps after the owner's own typing too.
        function test_commandBarTypedFilterLeavesTheField() {
            T.snapshotMode = false;
            const root = makeRoot();
            App.env.openCommandBar();
            const field = findChild(root, "commandField");
            verify(field);
            wait(100);  // the field takes the keyboard at once and again a moment later
            keyClick(Qt.Key_D);
            compare(field.text, "d");
            keyClick(Qt.Key_Backspace);
            for (const c of "from:priya ")
                keyClick(c);
            compare(App.ui.commandTokens, ["from:priya"]);
            compare(App.ui.commandText, "");
            compare(field.text, "");
            for (const c of "data")
                keyClick(c);
            compare(field.text, "data");
            compare(App.ui.commandText, "data");
            App.ui.commandText = "";
            compare(field.text, "");
        }
        // The panel's field shows the request it belongs to: another request that takes the
        // place of the one typed into brings its own instruction, and typing goes on there.
        function test_handoffFieldFollowsTheRequest() {
            T.snapshotMode = false;
            const root = makeRoot();
            fixture.setHandoffRequest("Board sync", "");
            const field = findChild(root, "instructionField");
            verify(field);
            wait(100);  // the field takes the keyboard at once and again a moment later
            for (const c of "Draft")
                keyClick(c);
            compare(App.ui.handoffRequestInstruction, "Draft");
            fixture.setHandoffRequest("Design crit", "Prepare the agenda");
            compare(field.text, "Prepare the agenda");
            keyClick(Qt.Key_End, Qt.ControlModifier);
            keyClick("!");
            compare(App.ui.handoffRequestInstruction, "Prepare the agenda!");
            compare(field.text, App.ui.handoffRequestInstruction);
        }
        // The new message sheet is made afresh for each showing: what was typed and dismissed
        // is gone, and the keyboard is in To again.
        function test_newMessageSheetStartsEmptyEachTime() {
            T.snapshotMode = false;
            fixture.addAccount();
            const root = makeRoot();
            const window = root.Window.window.contentItem;  // the sheet shows in the overlay
            for (let round = 0; round < 2; ++round) {
                App.ui.showNewMessage = true;
                let to = null;
                tryVerify(() => (to = findChild(window, "toField")) !== null, 1000);
                compare(to.text, "");
                tryVerify(() => isInside(to.Window.activeFocusItem, to), 1000);
                for (const c of "ana@example.com")
                    keyClick(c);
                compare(to.text, "ana@example.com");
                keyClick(Qt.Key_Escape);
                tryCompare(App.ui, "showNewMessage", false);
            }
        }
        // A message longer than the toast's room wraps inside its capsule: none of it is drawn
        // over the conversation beside the list, nor past the window's edge.
        function test_aLongToastWrapsInsideItsCapsule() {
            fixture.addConversation("c1", "Quarterly numbers");
            const root = makeRoot();
            App.ui.place = "mail";
            App.ui.selectedConversationId = "c1";
            App.ui.conversationOpen = true;
            fixture.showToast("The disk that holds Norl's data is full, so nothing more can be "
                              + "saved. Free some space and Norl saves again.", false);
            const body = findChild(root, "toastBody");
            const text = findChild(body, "toastText");
            verify(body && text);
            for (const [collapsed, width] of [[false, 1240], [true, 1240], [true, 700]]) {
                const label = "list collapsed " + collapsed + ", window " + width;
                App.ui.mailListCollapsed = collapsed;
                root.width = width;
                waitForRendering(root);
                const box = body.mapToItem(root, 0, 0);
                const words = text.mapToItem(root, 0, 0);
                verify(box.x >= 232 && box.x + body.width <= width, label + ": capsule in the window");
                verify(words.x >= box.x && words.x + text.width <= box.x + body.width - 14,
                       label + ": text inside its capsule");
                verify(text.paintedWidth <= text.width + 0.5, label + ": no line wider than the text");
                verify(text.paintedHeight + 16 <= body.height + 0.5, label + ": every line in the capsule");
            }
            verify(text.lineCount > 1, "wraps where the room is short");
            App.ui.mailListCollapsed = false;
        }

        // A full disk is told once: the notice stands alone, gives way while a failed action's toast
        // says the same sentence, and stands above a toast that says something else.
        function test_aFullDiskIsSaidOnce() {
            const why = fixture.fillDisk();
            if (why.length > 0)
                skip(why);
            const root = makeRoot();
            const notice = findChild(root, "storeNotice");
            const body = findChild(root, "toastBody");
            verify(notice && body);
            waitForRendering(root);
            verify(notice.text.length > 0 && notice.visible, "the notice is up");
            fixture.showToast(notice.text, false);
            tryCompare(body, "visible", true);
            compare(notice.visible, false, "the notice repeats the toast over it");
            fixture.showToast("Moved to Done", true);
            tryCompare(notice, "visible", true);
        }

        function isInside(item, ancestor) {
            for (let i = item; i; i = i.parent)
                if (i === ancestor)
                    return true;
            return false;
        }
    }
}
