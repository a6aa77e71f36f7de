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
