import QtQuick
import QtQuick.Controls
import Norl

// Every control's tool tip is one shared pop-up of the engine; this gives it the tokens' look (a
// raised panel with caption text in the scheme's colours) in place of the style's own, which
// ignores the scheme. Made once in each window; restyling the shared tip twice is harmless. An
// item, as the tip is reached through an attached property that only an item may carry.
Item {
    id: root
    visible: false
    readonly property Component panel: Component {
        Rectangle {
            radius: 6
            color: T.raised
            border.width: 1
            border.color: T.separator
        }
    }
    readonly property Component label: Component {
        Text {
            text: ToolTip.toolTip.text
            textFormat: Text.PlainText
            font: T.caption
            color: T.textPrimary
            wrapMode: Text.Wrap
        }
    }
    Component.onCompleted: {
        const tip = ToolTip.toolTip;
        if (tip.objectName === "norlToolTip")
            return;
        tip.objectName = "norlToolTip";
        tip.padding = 6;
        tip.background = root.panel.createObject(tip);
        tip.contentItem = root.label.createObject(tip);
    }
}
