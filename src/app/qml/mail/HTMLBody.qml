import QtQuick
import QtWebEngine
import Norl

// A message's HTML body in a sandboxed web view as tall as its document, so the conversation
// scrolls as one column. Remote content stays out until the owner allows it. The web view is
// made once the body first comes near the visible part of the conversation.
Column {
    id: root
    required property AppEnvironment env
    required property string html
    required property string sender
    property Flickable scroller: null
    readonly property MailBody body: MailBody {
        env: root.env
        html: root.html
        sender: root.sender
    }
    // Once near the visible part of the conversation, the view is made and kept.
    property bool seen: false
    readonly property bool near: {
        if (!scroller)
            return true;
        const top = root.mapToItem(scroller.contentItem, 0, 0).y;
        return top < scroller.contentY + scroller.height * 2 && top + height > scroller.contentY - scroller.height;
    }
    onNearChanged: if (near && visible) seen = true
    onVisibleChanged: if (near && visible) seen = true
    Component.onCompleted: if (near && visible) seen = true
    spacing: 8

    Row {
        objectName: "imagesBanner"
        visible: root.body.bannerShown
        spacing: 10
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "photo"
            size: 11
            color: T.textTertiary
        }
        Text {
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
            text: "Images are hidden."
            font: T.caption
            color: T.textSecondary
        }
        NorlButton {
            objectName: "showImages"
            anchors.verticalCenter: parent.verticalCenter
            kind: "plain"
            text: "Show"
            onClicked: root.body.showOnce = true
        }
        NorlButton {
            objectName: "alwaysShow"
            anchors.verticalCenter: parent.verticalCenter
            kind: "plain"
            text: "Always for " + root.sender
            onClicked: root.body.allowAlways()
        }
    }
    Item {
        id: frame
        objectName: "bodyFrame"
        width: parent.width
        height: root.body.height
        clip: true

        Loader {
            anchors.fill: parent
            active: root.seen && root.visible && root.body.hasDocument
            sourceComponent: WebEngineView {
                id: web
                objectName: "bodyView"
                profile: MailBodies.profile // qmllint disable
                backgroundColor: "white"
                settings.javascriptEnabled: false
                settings.javascriptCanOpenWindows: false
                settings.pluginsEnabled: false
                settings.localContentCanAccessFileUrls: false
                settings.localContentCanAccessRemoteUrls: false
                settings.autoLoadIconsForPage: false
                settings.focusOnNavigationEnabled: false
                onNavigationRequested: request => {
                    const clicked = request.navigationType === WebEngineNavigationRequest.LinkClickedNavigation;
                    if (root.body.navigate(request.url, clicked)) // qmllint disable unqualified
                        request.accept();
                    else
                        request.reject();
                }
                // A request for a new window is left unanswered, which refuses it.
                // A view going away stops its load first: a navigation still on its way would
                // reach a view whose QML context is gone.
                Component.onDestruction: web.stop()
                // The document is set once the view is complete, never while it is being made.
                Component.onCompleted: web.url = Qt.binding(() => root.body.documentUrl) // qmllint disable unqualified
                onLoadingChanged: info => {
                    if (info.status === WebEngineView.LoadSucceededStatus) { // qmllint disable unqualified
                        web.measure();
                        later.restart();
                    }
                }
                function measure() {
                    web.runJavaScript("Math.max(document.body.scrollHeight, document.documentElement.scrollHeight)",
                                      WebEngineScript.ApplicationWorld, // qmllint disable unqualified
                                      result => root.body.measured(result)); // qmllint disable unqualified
                }
                Timer {
                    id: later
                    interval: 600
                    onTriggered: web.measure()
                }
            }
        }
        // Wheel turns over the body scroll the conversation, never the body.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.NoButton
            onWheel: wheel => {
                const flick = root.scroller;
                if (!flick)
                    return;
                const step = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y : wheel.angleDelta.y / 120 * 60;
                const bottom = Math.max(flick.originY, flick.contentHeight - flick.height + flick.originY);
                flick.contentY = Math.max(flick.originY, Math.min(bottom, flick.contentY - step));
            }
        }
    }
}
