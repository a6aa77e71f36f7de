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
    opacity: declined ? 0.45 : 1
    ToolTip.text: title
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600
    Accessible.role: Accessible.Button
    Accessible.name: title + (secondLine ? ", " + secondLine : "")
    Accessible.onPressAction: root.screen.toggleSelection(root.blockId)

    onSelectedChanged: report()
    onOrderChanged: report()
    Component.onCompleted: report()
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
    Column {
        x: 9
        y: root.topPadding
        width: parent.width - x - 2
        height: parent.height - y
        clip: true
        spacing: 1
        Text {
            width: parent.width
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
            visible: root.secondLine !== ""
            text: root.secondLine
            font: Qt.font({ family: T.caption.family, pixelSize: 11 })
            color: T.textSecondary
        }
    }
    // Made only for held blocks: most blocks need no shape.
    Loader {
        anchors.fill: parent
        active: root.held
        sourceComponent: dashedOutline
    }
    Component {
        id: dashedOutline
        DashedRoundRect {
            strokeColor: T.agent
            strokeWidth: 1
            radius: 6
        }
    }
    Rectangle {
        anchors.fill: parent
        visible: root.selected
        radius: 6
        color: "transparent"
        border.color: T.accent
        border.width: 1.5
    }

    HoverHandler {
        id: hover
    }
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onTapped: root.screen.toggleSelection(root.blockId)
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: root.eventMenu.openFor(root.blockId, root.hasJoin, true)
    }
}
