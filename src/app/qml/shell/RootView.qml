import QtQuick
import Norl

// The main window's content: the first run while it is active, else the main view. It alone sizes
// the main window (never in snapshot mode, where no window is touched).
Item {
    id: root
    // The shell's application state; the views below reach it through App.env.
    required property AppEnvironment env
    readonly property bool firstRun: env.ui.firstRunActive

    implicitWidth: firstRun ? 760 : 1240
    implicitHeight: firstRun ? 600 : 780

    Binding {
        target: App
        property: "env"
        value: root.env
    }

    Loader {
        anchors.fill: parent
        active: !root.firstRun
        sourceComponent: mainComponent
    }
    Component {
        id: mainComponent
        MainView {}
    }
    Loader {
        objectName: "firstRun"
        anchors.fill: parent
        active: root.firstRun
        sourceComponent: firstRunComponent
    }
    Component {
        id: firstRunComponent
        FirstRunView {
            env: App.env
        }
    }

    Window.onWindowChanged: root.attach()
    Component.onCompleted: root.attach()
    function attach() {
        if (!T.snapshotMode && Window.window)
            App.attachMainWindow(Window.window, root.firstRun);
    }
    Connections {
        target: App.ui
        function onFirstRunActiveChanged() {
            if (!T.snapshotMode)
                App.firstRunSwitched(App.ui.firstRunActive);
        }
    }
}
