import QtQuick
import Norl

// A keyboard hint without a cap.
Text {
    textFormat: Text.PlainText
    property bool onAccent: false
    property string keys
    text: T.keys(keys)
    Accessible.role: Accessible.StaticText
    Accessible.name: T.spoken([text])
    font: T.micro
    color: onAccent ? Qt.rgba(1, 1, 1, 0.7) : T.textTertiary
}
