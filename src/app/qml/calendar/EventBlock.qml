import QtQuick
import QtQuick.Controls
import Norl

// One timed event in the week grid, placed and sized by the grid. A click selects or unselects
// it; while selected it reports itself so the calendar card can place the event panel beside it.
Item {
    id: root
    required property AppEnvironment env
    required property CalendarScreen screen
    required property SelectedEventAnchor anchorSink
    required property EventMenu eventMenu
    // The block's values, as the grid's model gives them.
    required property string blockId
    required property string title
    required property string colorName
    required property bool held
    required property bool declined
    required property int titleLines
    required property real topPadding
    required property string secondLine
    required property bool hasJoin
    // Where it stands on the screen among the selected event's blocks: the first one wins.
    required property int order

    readonly property bool selected: env.ui.selectedEventId === blockId
    readonly property color barColor: held ? T.agent : (T.accounts[colorName] ?? T.work)
    readonly property color fillColor: held ? T.agentSoft
                                     : colorName === "personal" ? T.personalSoft
                                     : colorName === "icloud" ? T.icloudSoft : T.workSoft

    objectName: "block-" + blockId
    clip: true
    opacity: declined ? 0.45 : 1
    Accessible.role: Accessible.Button
    Accessible.name: title + (secondLine ? ", " + secondLine : "")
    Accessible.onPressAction: root.screen.toggleSelection(root.blockId)

    onSelectedChanged: report()
    onOrderChanged: report()
    Component.onCompleted: {
        // Only held blocks get the dashed outline: most blocks need no shape. A block's values
        // come with its row and stay for its life.
        if (held)
            dashedOutline.createObject(root);
        report();
    }
    Component.onDestruction: anchorSink.withdraw(root)
    function report() {
        if (selected)
            anchorSink.report(root, order);
        else
            anchorSink.withdraw(root);
    }

    Rectangle {
        anchors.fill: parent
        radius: 6
        color: root.fillColor
    }
    // The bar keeps the block's rounded left corners.
    Item {
        width: 3
        height: parent.height
        clip: true
        Rectangle {
            width: 12
            height: parent.height
            radius: 6
            color: root.barColor
        }
    }
    // The texts, cut off at the block's edges.
    Text {
        id: titleText
        x: 9
        y: root.topPadding
        width: parent.width - x - 2
        text: root.title
        textFormat: Text.PlainText
        font.family: T.caption.family
        font.pixelSize: 12
        font.weight: Font.Medium
        color: T.textPrimary
        wrapMode: Text.Wrap
        maximumLineCount: root.titleLines
        elide: Text.ElideRight
    }
    TabularText {
        x: 9
        y: titleText.y + titleText.height + 1
        // As wide as the block's text area at most: what does not fit is cut off.
        width: Math.min(implicitWidth, parent.width - x - 2)
        visible: root.secondLine !== ""
        text: root.secondLine
        font.family: T.caption.family
        font.pixelSize: 11
        color: T.textSecondary
    }
    Component {
        id: dashedOutline
        DashedRoundRect {
            anchors.fill: parent
            strokeColor: T.agent
            strokeWidth: 1
            radius: 6
        }
    }
    // Over the dashed outline of a held block.
    Rectangle {
        z: 1
        anchors.fill: parent
        visible: root.selected
        radius: 6
        color: "transparent"
        border.color: T.accent
        border.width: 1.5
    }

    // The title as a tool tip while the pointer rests on the block; its tool tip is made only
    // when first hovered.
    function showTip(on) {
        ToolTip.delay = 600;
        ToolTip.text = title;
        ToolTip.visible = on;
    }
    HoverHandler {
        onHoveredChanged: root.showTip(hovered)
    }
    TapHandler {
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onTapped: (eventPoint, button) => {
            if (button === Qt.RightButton)
                root.eventMenu.openFor(root.blockId, root.hasJoin, true);
            else
                root.screen.toggleSelection(root.blockId);
        }
    }
}
