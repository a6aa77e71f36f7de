import QtQuick
import QtTest
import Norl

Item {
    id: scene
    width: 900
    height: 640

    Component {
        id: firstRunComponent
        FirstRunView { anchors.fill: parent; env: settingsHarness.env }
    }
    Component {
        id: settingsComponent
        SettingsRoot { anchors.fill: parent; env: settingsHarness.env }
    }
    Component {
        id: instructionsComponent
        InstructionsSheet {
            width: 600
            agents: AgentsModel { env: settingsHarness.env }
        }
    }
    SignalSpy {
        id: tabSpy
        signalName: "settingsTabChanged"
    }

    TestCase {
        name: "Settings"
        when: windowShown

        function init() {
            settingsHarness.reset();
        }

        function test_firstRunWalksThroughItsSteps() {
            const ui = settingsHarness.env.ui;
            ui.firstRunStep = 1;
            ui.firstRunActive = true;
            const view = createTemporaryObject(firstRunComponent, scene);
            verify(view);
            const counter = findChild(view, "stepCounter");
            compare(counter.text, "1 of 3");
            const primary = findChild(view, "primary");
            compare(primary.enabled, false);
            keyClick(Qt.Key_Return);
            compare(ui.firstRunStep, 1, "Return does nothing while Continue is disabled");

            settingsHarness.addAccount("work", "google");
            tryCompare(primary, "enabled", true);
            keyClick(Qt.Key_Return);
            compare(ui.firstRunStep, 2);
            compare(counter.text, "2 of 3");
            tryVerify(() => settingsHarness.accessRequests >= 1, 2000, "calendar access asked");

            // The footer lays out its buttons for the new step before the click.
            waitForRendering(view);
            mouseClick(findChild(view, "back"));
            compare(ui.firstRunStep, 1);
            keyClick(Qt.Key_Return);
            compare(ui.firstRunStep, 2);
            tryVerify(() => settingsHarness.accessRequests >= 2, 2000, "asked again on each showing");
            keyClick(Qt.Key_Return);
            compare(ui.firstRunStep, 3);
            compare(primary.text, "Turn on");
            compare(primary.enabled, false, "no routine: Turn on stays off");
            keyClick(Qt.Key_Return);
            compare(ui.firstRunActive, true);

            waitForRendering(view);
            mouseClick(findChild(view, "notNow"));
            compare(ui.firstRunActive, false);
            compare(ui.place, "today");
            tryVerify(() => settingsHarness.onboardingDone());
        }

        function test_anICloudAccountConnectedThroughThePanel() {
            const ui = settingsHarness.env.ui;
            ui.firstRunStep = 1;
            const view = createTemporaryObject(firstRunComponent, scene);
            verify(view);
            waitForRendering(view);
            mouseClick(findChild(view, "connectICloud"));
            compare(view.addingICloud, true);
            // The panel's form is made once the opening has settled.
            tryVerify(() => findChild(view, "icloudModel") !== null);
            const form = findChild(view, "icloudModel");
            form.email = "me@icloud.com";
            form.password = "abcd-efgh-ijkl-mnop";
            form.connectAccount();
            tryCompare(view, "addingICloud", false);
            tryCompare(findChild(view, "primary"), "enabled", true);
            compare(findChild(view, "connectICloud").visible, false, "no offer once iCloud is listed");
        }

        // "Restore the default" after typing puts the default into the editor, which is what
        // Save then saves.
        function test_restoredDefaultInstructionsReachTheEditor() {
            const sheet = createTemporaryObject(instructionsComponent, scene);
            verify(sheet);
            waitForRendering(sheet);
            const editor = findChild(sheet, "editor");
            const standard = sheet.agents.defaultInstructions();
            compare(editor.text, sheet.text);
            mouseClick(editor);
            keyClick(Qt.Key_A, Qt.ControlModifier);
            for (const c of "Be brief")
                keyClick(c);
            compare(sheet.text, "Be brief");
            mouseClick(findChild(sheet, "restoreDefault"));
            compare(sheet.text, standard);
            compare(editor.text, standard, "the editor shows what Save saves");
            mouseClick(editor);
            keyClick(Qt.Key_A, Qt.ControlModifier);
            keyClick("x");
            compare(sheet.text, "x", "typing goes on from the restored text");
        }

        // The iCloud panel's fields: what the owner types reaches the form, and the panel is
        // made afresh when it opens again, with empty fields.
        function test_iCloudPanelTakesTypingAndStartsEmptyAgain() {
            settingsHarness.env.ui.firstRunStep = 1;
            const view = createTemporaryObject(firstRunComponent, scene);
            verify(view);
            for (let round = 0; round < 2; ++round) {
                waitForRendering(view);
                mouseClick(findChild(view, "connectICloud"));
                tryVerify(() => findChild(view, "icloudModel") !== null);
                const form = findChild(view, "icloudModel");
                const account = findChild(view, "appleAccount");
                compare(account.text, "");
                tryVerify(() => account.Window.activeFocusItem !== null
                                && isInside(account.Window.activeFocusItem, account), 1000);
                for (const c of "me@icloud.com")
                    keyClick(c);
                compare(form.email, "me@icloud.com");
                compare(account.text, "me@icloud.com");
                keyClick(Qt.Key_Escape);
                tryCompare(view, "addingICloud", false);
                tryVerify(() => findChild(view, "icloudModel") === null);
            }
        }
        function isInside(item, ancestor) {
            for (let i = item; i; i = i.parent)
                if (i === ancestor)
                    return true;
            return false;
        }

        // An open confirmation owns the keyboard: Tab goes round its own two buttons, so a Space
        // never reaches the page beneath (it used to move to the next account's Remove and turn
        // the open question into one about that account); Escape gives the keyboard back.
        function test_aConfirmationKeepsTheKeyboardToItself() {
            settingsHarness.addAccount("work", "google");
            settingsHarness.addAccount("home", "google");
            settingsHarness.env.ui.settingsTab = "accounts";
            const root = createTemporaryObject(settingsComponent, scene);
            verify(root);
            tryVerify(() => findChild(root, "remove-work") !== null && findChild(root, "remove-home") !== null);
            const remove = findChild(root, "remove-work");
            waitForRendering(root);
            mouseClick(remove);
            const sheet = findChild(root, "removeConfirm");
            tryCompare(sheet, "open", true);
            compare(sheet.title, "Remove work from Norl?");
            tryVerify(() => isInside(sheet.Window.activeFocusItem, sheet), 1000, "the keyboard goes into it");
            const seen = [];
            const focused = () => sheet.Window.activeFocusItem;
            // Each key as the owner presses it: the focus settles before the next.
            const press = (key, modifiers) => {
                keyClick(key, modifiers);
                wait(30);
                verify(isInside(focused(), sheet), "the keyboard stays in the confirmation");
                return focused().text;
            };
            for (let i = 0; i < 4; ++i)
                seen.push(press(Qt.Key_Tab));
            compare(seen, ["Remove", "Cancel", "Remove", "Cancel"]);
            compare(press(Qt.Key_Tab, Qt.ShiftModifier), "Remove");
            compare(press(Qt.Key_Tab, Qt.ShiftModifier), "Cancel");
            keyClick(Qt.Key_Space);
            compare(sheet.title, "", "Space on Cancel closes it");
            compare(sheet.open, false);
            tryCompare(remove, "activeFocus", true);
            verify(findChild(root, "remove-work") !== null && findChild(root, "remove-home") !== null,
                   "nothing was removed");
        }

        function test_clickingTheSelectedTabWritesNothing() {
            const ui = settingsHarness.env.ui;
            ui.settingsTab = "agents";
            const root = createTemporaryObject(settingsComponent, scene);
            verify(root);
            tabSpy.target = ui;
            tabSpy.clear();
            waitForRendering(root);
            // The sidebar rows sit under a 44-point band, 30 points each, in tab order.
            mouseClick(root, 60, 44 + 2 * 30 + 15);
            compare(tabSpy.count, 0);
            mouseClick(root, 60, 44 + 0 * 30 + 15);
            compare(ui.settingsTab, "accounts");
            compare(tabSpy.count, 1);
            const page = findChild(root, "settingsPage");
            compare(page.item.title, "Accounts");
        }
    }
}
