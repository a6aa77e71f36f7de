import QtQuick
import QtQuick.Controls
import Norl

// The Sources page: Granola, GitHub, Slack and Intercom, connected in the browser, by device code
// or with a pasted credential, and disconnected.
SettingsPage {
    id: root
    readonly property var rows: sourcesModel.rows
    required property AppEnvironment env
    property string connecting: ""
    readonly property SourcesModel sources: sourcesModel

    title: "Sources"
    subtitle: "Other places that can put something in Your turn, or tell you who is writing. Norl only reads from them."
    footerHeight: 40

    SourcesModel {
        id: sourcesModel
        env: root.env
    }

    Repeater {
        // Each row carries the page, so the row reads nothing outside itself.
        model: root.rows.map(r => Object.assign({ page: root, code: sourcesModel.githubCode,
                                                          hasConnector: sourcesModel.hasConnector }, r))
        delegate: SourceRow {
            required property var modelData
            source: modelData
        }
    }

    Item {
        parent: root
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 24
        anchors.bottom: parent.bottom
        height: 40
        Row {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            SparkleMark {
                anchors.verticalCenter: parent.verticalCenter
                size: 11
            }
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: "Agents can add items to Your turn from anywhere else they can reach."
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.caption
                color: T.textTertiary
            }
        }
    }

    SettingsSheet {
        parent: root
        open: root.connecting.length > 0
        panelWidth: 460
        onDismissed: root.connecting = ""
        SheetLoader {
            id: connectLoader
            open: root.connecting.length > 0
            file: "SourceConnectSheet.qml"
            properties: ({ env: root.env, kind: root.connecting, width: 420 })
        }
        Connections {
            target: connectLoader.item
            ignoreUnknownSignals: true
            function onDone() { root.connecting = ""; }
        }
    }
}
