import QtQuick
import Norl

// The caption above a group.
Text {
    textFormat: Text.PlainText
    Accessible.role: Accessible.StaticText
    Accessible.name: T.spoken([text])
    font: T.micro
    color: T.textTertiary
}
