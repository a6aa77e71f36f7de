import QtQuick
import Norl

// The text of a message in a card, wrapped at full height unless a line limit is set.
TextEdit {
    width: parent ? parent.width : 0
    font: T.reading
    color: T.textPrimary
    wrapMode: TextEdit.Wrap
    readOnly: true
    selectByMouse: true
    textFormat: TextEdit.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: T.spoken([text])
}
