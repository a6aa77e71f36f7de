import QtQuick
import Norl

// The window background: always the flat form here, a fill of the window token.
Rectangle {
    color: T.window
}
