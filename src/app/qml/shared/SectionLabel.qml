import QtQuick
import Norl

// The caption above a group.
Text {
    textFormat: Text.PlainText
    font: T.micro
    color: T.textTertiary
}
