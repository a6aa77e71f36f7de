import QtQuick
import Norl

// A first-run step's title and its one paragraph.
Column {
    id: root
    property string title
    property string paragraph
    width: parent ? parent.width : implicitWidth
    spacing: 8
    Text {
        textFormat: Text.PlainText
        text: root.title
        Accessible.role: Accessible.StaticText
        Accessible.name: T.spoken([text])
        font: T.display
        color: T.textPrimary
    }
    Text {
        textFormat: Text.PlainText
        width: parent.width
        text: root.paragraph
        Accessible.role: Accessible.StaticText
        Accessible.name: T.spoken([text])
        font: T.body
        color: T.textSecondary
        wrapMode: Text.Wrap
    }
}
