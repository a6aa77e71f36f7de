import QtQuick
import Norl

// What a program's status offers: "Ready", "Sign in" (waiting once pressed), a spinner while
// unknown, or "Get the app".
Item {
    id: root
    required property AssistantModel model
    property string client
    property string status: "unknown"
    // The program's name, so a reader hears whose sign-in or download each button is.
    property string programName
    property bool signingIn: false

    implicitWidth: content.implicitWidth
    implicitHeight: content.implicitHeight

    // A services change ends the wait once the program no longer reads signed out.
    Connections {
        target: root.model
        function onChanged() {
            if (root.signingIn && (!root.model.hasRoutine || root.model.status(root.client) !== "signedOut"))
                root.signingIn = false;
        }
    }

    Row {
        id: content
        Chip {
            visible: root.status === "ready"
            text: "Ready"
            tone: "done"
        }
        NorlButton {
            visible: root.status === "signedOut"
            kind: "paper"
            barHeight: 28
            horizontal: 12
            text: root.signingIn ? "Waiting for the browser\u2026" : "Sign in"
            Accessible.name: root.signingIn ? text : text + " to " + root.programName
            enabled: !root.signingIn
            onClicked: {
                root.signingIn = true;
                root.model.signIn(root.client);
            }
        }
        NorlButton {
            visible: root.status === "missing"
            kind: "paper"
            barHeight: 28
            horizontal: 12
            text: "Get the app"
            Accessible.name: "Get the app for " + root.programName
            onClicked: root.model.getApp(root.client)
        }
        Spinner {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.status !== "ready" && root.status !== "signedOut" && root.status !== "missing"
        }
    }
}
