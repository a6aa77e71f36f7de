import QtQuick
import QtTest
import Norl

Item {
    id: scene
    width: 400
    height: 300

    Component { id: switchComponent; NorlSwitch { width: 300; text: "Start at login" } }
    Component { id: fieldComponent; NField { width: 200; height: 30; placeholder: "Token" } }
    Component { id: tabsComponent; FilterTabs {} }
    Component { id: segmentedComponent; Segmented {} }
    // A list of 50 rows of 20 in a view of 100, scrolled by the wheel as the program's lists are;
    // row 3 takes the wheel itself, as a mail body that scrolls inside does.
    Component {
        id: wheelListComponent
        ListView {
            id: wheelList
            width: 200
            height: 100
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: 50
            property int rowWheels: 0
            delegate: Rectangle {
                required property int index
                width: 200
                height: 20
                MouseArea {
                    anchors.fill: parent
                    enabled: parent.index === 3
                    acceptedButtons: Qt.NoButton
                    onWheel: wheelList.rowWheels += 1
                }
            }
            WheelScroll {
                view: wheelList
            }
        }
    }

    TestCase {
        name: "Components"
        when: windowShown

        function cleanup() {
            T.snapshotMode = false;
        }

        // Every component builds from its defaults (plus its required names) in both modes.
        function test_everyComponentBuilds_data() {
            const rows = [];
            for (const snapshot of [false, true])
                for (const source of [
                    "WindowGlass {}", "StandInWallpaper { dark: true; width: 50; height: 40 }",
                    "StandInWallpaper { width: 50; height: 40 }", "FakeTrafficLights {}",
                    "NorlButton { text: '\u2318N New'; kind: 'prominent' }", "NorlButton { kind: 'link'; text: 'Open' }",
                    "Surface { kind: 'raised'; width: 80; height: 40 }", "Surface { kind: 'paper'; width: 80; height: 40 }",
                    "GlassIconButton { symbol: 'sparkle'; help: 'Hand off' }",
                    "PaperIconButton { symbol: 'envelope'; help: 'Reply' }", "StatusDot { tone: 'alert' }",
                    "Chip { text: 'Draft ready'; tone: 'agent' }", "ContextChipView { icon: 'github'; text: 'PR 12' }",
                    "KeyCap { text: '\u2318K' }", "KeyHint { keys: '\u2303\u2318S' }", "SparkleMark {}",
                    "AgentMark { client: 'claudeCode' }", "AgentMark { client: 'codex' }", "AgentMark {}",
                    "SourceTile { source: 'agent' }", "SourceTile { source: 'unknown' }",
                    "Avatar { initials: 'AK' }", "Avatar { isMe: true }", "AccountSquare { accountColor: 'icloud' }",
                    "AccountBar { dashed: true }", "SectionLabel { text: 'Today' }", "HairlineDivider {}",
                    "NorlSwitch { text: 'Badge count'; checked: true }", "NField { vertical: true; minLines: 2 }",
                    "FormField { label: 'Token'; secure: true }", "PopupLabel { text: 'All accounts' }",
                    "NMenu { label: Component { PopupLabel { text: 'Menu' } } }", "NScroll { width: 50; height: 50 }",
                    "Segmented { options: [{ value: 1, title: 'One' }]; selection: 1 }",
                    "FilterTabs { options: [{ value: 1, title: 'One', count: 3 }] }", "TabularText { text: '12:30' }"])
                    rows.push({ tag: (snapshot ? "snapshot " : "") + source, source: source, snapshot: snapshot });
            return rows;
        }
        function test_everyComponentBuilds(row) {
            T.snapshotMode = row.snapshot;
            const item = createTemporaryQmlObject("import QtQuick; import Norl; " + row.source, scene);
            verify(item, row.source);
            verify(item.implicitWidth >= 0);
        }

        function test_switchFlipsOnlyFromTheSwitch() {
            const sw = createTemporaryObject(switchComponent, scene);
            verify(sw);
            mouseClick(sw, 20, sw.height / 2);  // the label
            compare(sw.checked, false);
            const track = findChild(sw, "track");
            mouseClick(track);
            compare(sw.checked, true);
            compare(sw.Accessible.description, "On");
            const knob = findChild(sw, "knob");
            tryCompare(knob, "x", track.width - knob.width - 2);
            mouseClick(track);
            compare(sw.checked, false);
            compare(sw.Accessible.description, "Off");
        }

        function test_secureFieldInSnapshotShowsAtMostNineteenBullets_data() {
            return [
                { tag: "thirty characters", text: "x".repeat(30), secure: true, shown: "\u2022".repeat(19) },
                { tag: "five characters", text: "abcde", secure: true, shown: "\u2022".repeat(5) },
                { tag: "empty shows the placeholder", text: "", secure: true, shown: "Token" },
                { tag: "plain text as it is", text: "norl_cc_x", secure: false, shown: "norl_cc_x" },
            ];
        }
        function test_secureFieldInSnapshotShowsAtMostNineteenBullets(row) {
            T.snapshotMode = true;
            const field = createTemporaryObject(fieldComponent, scene, { text: row.text, secure: row.secure });
            compare(field.shownText, row.shown);
        }

        function test_filterTabsHideCountsOfZeroOrLess() {
            const tabs = createTemporaryObject(tabsComponent, scene, {
                options: [
                    { value: "none", title: "None" },
                    { value: "zero", title: "Zero", count: 0 },
                    { value: "negative", title: "Negative", count: -3 },
                    { value: "twelve", title: "Twelve", count: 12 },
                ],
                selection: "zero"
            });
            for (const value of ["none", "zero", "negative"])
                compare(findChild(findChild(tabs, "tab-" + value), "count").visible, false, value);
            const twelve = findChild(findChild(tabs, "tab-twelve"), "count");
            compare(twelve.visible, true);
            compare(twelve.text, "12");
        }

        // The tabs show the selection they are bound to: after a click the caller writes the
        // choice back, and a later change from elsewhere (a key, another screen) still shows.
        function test_filterTabsFollowTheirBindingAfterAClick() {
            const holder = createTemporaryQmlObject("import QtQuick; QtObject { property string value: 'zero' }", scene);
            const tabs = createTemporaryObject(tabsComponent, scene, {
                options: [ { value: "zero", title: "Zero" }, { value: "twelve", title: "Twelve" } ]
            });
            tabs.selection = Qt.binding(() => holder.value);
            tabs.chose.connect(v => holder.value = v);
            mouseClick(findChild(tabs, "tab-twelve"));
            compare(holder.value, "twelve");
            compare(findChild(tabs, "tab-twelve").selected, true);
            holder.value = "zero";
            compare(findChild(tabs, "tab-zero").selected, true);
            compare(findChild(tabs, "tab-twelve").selected, false);
        }

        // A wheel notch moves the list at once, with no glide after it; a touchpad moves it by its
        // pixels; neither goes past an end.
        function test_wheelMovesTheListAtOnce_data() {
            const notch = Qt.styleHints.wheelScrollLines * 20;
            const bottom = 50 * 20 - 100;
            return [
                { tag: "a notch down", from: 0, angle: -120, pixels: 0, to: notch },
                { tag: "a notch up", from: 200, angle: 120, pixels: 0, to: 200 - notch },
                { tag: "half a notch", from: 0, angle: -60, pixels: 0, to: notch / 2 },
                { tag: "a notch up at the top", from: 0, angle: 120, pixels: 0, to: 0 },
                { tag: "a notch down near the end", from: bottom - 5, angle: -120, pixels: 0, to: bottom },
                { tag: "a touchpad's pixels", from: 100, angle: -24, pixels: -7, to: 107 },
                { tag: "a touchpad's pixels up", from: 100, angle: 24, pixels: 7, to: 93 },
                { tag: "a touchpad past the top", from: 3, angle: 24, pixels: 7, to: 0 },
                { tag: "sideways only", from: 100, angle: 0, pixels: 0, to: 100 },
            ];
        }
        function test_wheelMovesTheListAtOnce(row) {
            const list = createTemporaryObject(wheelListComponent, scene);
            list.contentY = row.from;
            waitForRendering(list);
            // Over row 5 or below it (row 3, which takes the wheel, is off screen from 60 on).
            fixture.wheel(list, 100, 90, row.angle, row.pixels);
            compare(list.contentY, row.to, "moved before the next frame");
            compare(list.moving, false, "no glide after the turn");
            wait(50);
            compare(list.contentY, row.to);
        }
        function test_wheelOverAnItemThatTakesItLeavesTheList() {
            const list = createTemporaryObject(wheelListComponent, scene);
            waitForRendering(list);
            fixture.wheel(list, 100, 70, -120, 0);  // row 3
            compare(list.rowWheels, 1);
            compare(list.contentY, 0);
            compare(list.moving, false);
        }

        function test_segmentedWithAValueInNoOptionSelectsNone() {
            const seg = createTemporaryObject(segmentedComponent, scene, {
                options: [ { value: "day", title: "Day" }, { value: "week", title: "Week" } ],
                selection: "month"
            });
            compare(findChild(seg, "segment-day").selected, false);
            compare(findChild(seg, "segment-week").selected, false);
            let chosen = null;
            seg.chose.connect(v => chosen = v);
            mouseClick(findChild(seg, "segment-week"));
            compare(chosen, "week");
            // The choice shows once the caller writes it back.
            compare(findChild(seg, "segment-week").selected, false);
            seg.selection = chosen;
            compare(findChild(seg, "segment-week").selected, true);
        }
    }
}
