import QtQuick
import Norl

// Makes a sheet's content afresh each time it opens, from its file and the given properties, and
// drops it when it closes.
Loader {
    id: root
    property string file
    property var properties: ({})
    property bool open: false

    // `open` and `properties` often follow the same value (the client being connected); which of
    // the two bindings is updated first is not fixed, so the content is made once both have
    // settled, from the properties of that moment.
    function load() {
        if (open)
            setSource(file, properties);
    }

    width: parent ? parent.width : 0
    Timer {
        id: settle
        interval: 0
        onTriggered: root.load()
    }
    Component.onCompleted: load()
    onOpenChanged: {
        if (open)
            settle.restart();
        else
            source = "";
    }
}
