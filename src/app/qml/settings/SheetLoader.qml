import QtQuick
import Norl

// Makes a sheet's content afresh each time it opens, from its file and the given properties, and
// drops it when it closes.
Loader {
    id: root
    property string file
    property var properties: ({})
    property bool open: false

    width: parent ? parent.width : 0
    Component.onCompleted: if (open) setSource(file, properties)
    onOpenChanged: {
        if (open)
            setSource(file, properties);
        else
            source = "";
    }
}
