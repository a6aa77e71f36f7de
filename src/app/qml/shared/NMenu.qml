import QtQuick
import Norl

// A pop-up menu whose closed form is any label. In snapshot mode only the label is drawn.
Item {
    id: root
    property Component label
    default property alias items: menu.contentData

    implicitWidth: labelLoader.implicitWidth
    implicitHeight: labelLoader.implicitHeight

    Loader {
        id: labelLoader
        sourceComponent: root.label
    }
    TapHandler {
        enabled: !T.snapshotMode
        onTapped: menu.popup(root, 0, root.height)
    }
    NorlMenu {
        id: menu
    }
}
