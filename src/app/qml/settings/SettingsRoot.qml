import QtQuick
import Norl

// The settings window's content: a narrow sidebar with one row per page and, beside it, the page
// of the chosen tab on a paper surface. The page is made afresh whenever its tab shows.
Item {
    id: root
    readonly property var tabs: frameModel.tabs
    required property AppEnvironment env
    readonly property string tab: env.ui.settingsTab

    SettingsFrameModel {
        id: frameModel
        env: root.env
    }

    // A window that opens with no control focused tells a reader nothing, and Tab would start at
    // the top: the keyboard goes to the row of the page shown (without a ring, as a click would).
    readonly property bool windowActive: Window.active
    onWindowActiveChanged: {
        const now = Window.activeFocusItem;
        if (!windowActive || T.snapshotMode || (now && now.activeFocusOnTab))
            return;
        const at = root.tabs.findIndex(t => t.value === root.tab);
        const row = at >= 0 ? rows.itemAt(at) : null;
        if (row)
            row.forceActiveFocus(Qt.ActiveWindowFocusReason);
    }

    WindowGlass {
        anchors.fill: parent
    }

    Column {
        id: sidebar
        width: 200
        height: parent.height
        Item {
            width: parent.width
            height: 44
            FakeTrafficLights {
                x: 20
                y: 20
                visible: T.snapshotMode
            }
        }
        Repeater {
            id: rows
            // Each row carries the frame and the window's content, so the row reads nothing
            // outside itself. The rows stay when the page or the count changes: a row made again
            // would take the keyboard from the owner's row with it.
            model: root.tabs.map(t => Object.assign({ frame: frameModel, owner: root }, t))
            delegate: NavRow {
                required property var modelData
                x: 10
                width: 180
                height: 30
                symbol: modelData.symbol
                title: modelData.title
                count: modelData.value === "activity" && modelData.frame.heldCount > 0 ? modelData.frame.heldCount : -1
                selected: modelData.value === modelData.owner.tab
                onClicked: modelData.frame.choose(modelData.value)
            }
        }
    }

    Surface {
        id: paper
        kind: "paper"
        radius: 18
        anchors.left: sidebar.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: 8
        anchors.rightMargin: 8
        anchors.bottomMargin: 8

        // The page of the tab, made afresh whenever the tab changes.
        Loader {
            id: page
            objectName: "settingsPage"
            anchors.fill: parent
            function show() {
                const files = { accounts: "AccountsSettings.qml", calendars: "CalendarsSettings.qml",
                                agents: "AgentsSettings.qml", sources: "SourcesSettings.qml",
                                activity: "ActivitySettings.qml", general: "GeneralSettings.qml" };
                setSource(files[root.tab] ?? files.agents, { env: root.env });
            }
            Component.onCompleted: show()
            Connections {
                target: root
                function onTabChanged() { page.show(); }
            }
        }
        MessageToast {
            anchors.fill: parent
        }
    }

}
