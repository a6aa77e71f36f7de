import QtQuick
import Norl

// A message's HTML body in a sandboxed web view as tall as its document (up to a cap, past which
// it scrolls inside), so the conversation scrolls as one column. Remote content stays out until
// the owner allows it. The web view is made once the body first comes near the visible part of
// the conversation. A body that would cost the window too much shows its text instead.
Column {
    id: root
    required property AppEnvironment env
    required property string html
    required property string sender
    // The message's plain text, for a body too costly to draw.
    property string text: ""
    property Flickable scroller: null
    readonly property MailBody body: MailBody {
        env: root.env
        html: root.html
        sender: root.sender
        text: root.text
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
    Text {
        objectName: "tooCostly"
        visible: root.body.tooCostly
        width: parent.width
        textFormat: Text.PlainText
        text: "This message is too large to show as it was sent; here is its text."
        font: T.caption
        color: T.textSecondary
        wrapMode: Text.Wrap
    }
    TextEdit {
        objectName: "textVersion"
        visible: root.body.tooCostly
        width: parent.width
        textFormat: TextEdit.PlainText
        text: root.body.textVersion
        font: T.reading
        color: T.textPrimary
        wrapMode: TextEdit.Wrap
        readOnly: true
        selectByMouse: true
    }
    Item {
        id: frame
        objectName: "bodyFrame"
        visible: !root.body.tooCostly
        width: parent.width
        height: root.body.height
        clip: true

        // The web view comes from BodyViews and goes back to it: it must outlive this item's
        // QML context for as long as the web engine can still reach it.
        property Item web: null
        readonly property bool wanted: root.seen && root.visible && root.body.hasDocument
        onWantedChanged: frame.place()
        Component.onCompleted: frame.place()
        Component.onDestruction: frame.giveBack()
        function place() {
            if (frame.wanted && !frame.web)
                frame.web = BodyViews.show(host, root.body);
            else if (!frame.wanted)
                frame.giveBack();
        }
        function giveBack() {
            if (frame.web)
                BodyViews.drop(frame.web);
            frame.web = null;
        }
        Item {
            id: host
            anchors.fill: parent
        }
        // Where the link under the pointer or with the keyboard goes, over the body's corner.
        Rectangle {
            objectName: "linkTarget"
            visible: root.body.linkTarget !== ""
            anchors.left: parent.left
            anchors.bottom: parent.bottom
            width: Math.min(parent.width, target.implicitWidth + 12)
            height: target.implicitHeight + 6
            color: T.raised
            border.width: 1
            border.color: T.separator
            Accessible.role: Accessible.StatusBar
            Accessible.name: root.body.linkTarget
            Text {
                id: target
                anchors.fill: parent
                anchors.margins: 3
                anchors.leftMargin: 6
                textFormat: Text.PlainText
                text: root.body.linkTarget
                font: T.caption
                color: T.textSecondary
                elide: Text.ElideMiddle
                verticalAlignment: Text.AlignVCenter
            }
        }
        // Wheel turns over the body scroll the conversation, never the body, unless the body is
        // taller than its view and scrolls inside.
        MouseArea {
            anchors.fill: parent
            enabled: !root.body.scrollsInside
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
