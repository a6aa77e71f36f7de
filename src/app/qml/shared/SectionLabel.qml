import QtQuick
import Norl

// The caption above a group.
Text {
    font: T.micro
    color: T.textTertiary
}
