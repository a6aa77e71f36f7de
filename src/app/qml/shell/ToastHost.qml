import QtQuick
import Norl

// The main window's one toast: the countdown of a waiting message, else the transient toast.
// Above it stands the store's notice (its data folder away, its disk full) while that lasts: no
// toast hides it, not even a countdown that cannot end while nothing can be saved. A failed
// action's toast that says the same sentence is said once: the notice gives way while it shows.
Item {
    id: root
    required property ShellState shell
    readonly property bool showing: shell.toastKind.length > 0
    readonly property bool noticeShowing: shell.notice.length > 0 && !toastSaysNotice
    readonly property bool toastSaysNotice: showing && shell.toastText === shell.notice
    // The countdown's present: the tick's time, or the frozen present of a snapshot run.
    property var tickTime: shell.tickPresent()
    // A reader hears the toast as it comes up (not the countdown's every second), with its Undo.
    // The notice is heard once as it comes, and a toast that only repeats it is not heard again.
    readonly property string spoken: showing && !toastSaysNotice && !T.snapshotMode
                                     ? T.spoken([shell.toastText, body.undoLabel]) : ""
    onSpokenChanged: ReaderFocus.announce(spoken)
    readonly property string spokenNotice: !T.snapshotMode ? shell.notice : ""
    onSpokenNoticeChanged: ReaderFocus.announce(spokenNotice)

    ToastBody {
        id: noticeBody
        objectName: "storeNotice"
        // In the toast's place while there is none, else just above it; centred over the toast
        // but kept inside the area the toast is laid in, where it wraps when that is narrower.
        readonly property real room: root.parent ? root.parent.width - 2 * root.margin : implicitWidth
        y: root.showing ? -(height + 8) : root.height - height
        width: Math.min(implicitWidth, room)
        height: implicitHeight
        x: Math.max(root.margin, Math.min(root.x + (root.width - width) / 2,
                                          root.margin + room - width)) - root.x
        visible: root.noticeShowing
        icon: "exclamationmark.circle"
        iconTone: "alert"
        text: root.shell.notice
        MouseArea {
            anchors.fill: parent
            z: -1
        }
    }

    // The least room kept between a toast and the sides of the area it is laid in.
    readonly property real margin: 16
    implicitWidth: body.implicitWidth
    implicitHeight: body.implicitHeight

    Timer {
        // Only while a message is counted down, and never in a snapshot.
        running: root.shell.toastKind === "sending" && !T.snapshotMode
        interval: 500
        repeat: true
        triggeredOnStart: true
        onTriggered: root.tickTime = root.shell.tickPresent()
    }

    ToastBody {
        id: body
        objectName: "toastBody"
        anchors.fill: parent
        // Comes up from the bottom edge while fading in, and goes back down fading out.
        opacity: root.showing ? 1 : 0
        visible: opacity > 0
        transform: Translate {
            y: root.showing ? 0 : 24
            Behavior on y {
                enabled: !T.snapshotMode && !T.reduceMotion
                NumberAnimation { duration: 200; easing.type: Easing.OutCubic }
            }
        }
        Behavior on opacity {
            enabled: !T.snapshotMode && !T.reduceMotion
            NumberAnimation { duration: 200; easing.type: Easing.OutCubic }
        }
        icon: root.shell.toastKind === "plain" ? "info.circle" : "checkmark"
        iconTone: root.shell.toastKind === "plain" ? "neutral" : "done"
        text: root.shell.toastText
        detail: root.shell.toastKind === "sending"
                ? root.shell.remainingSeconds(root.shell.toastSendAfter, root.tickTime) + " s" : ""
        undoLabel: root.shell.toastKind === "plain" ? "" : "Undo"
        onUndo: root.shell.undoToast()
        // The capsule takes the clicks that land on it; the rest of the layer passes them on.
        MouseArea {
            anchors.fill: parent
            z: -1
        }
    }
}
