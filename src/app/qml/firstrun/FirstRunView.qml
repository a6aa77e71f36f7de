import QtQuick
import Norl

// The three steps a new owner goes through before the main window shows its places: mail,
// calendars, and the assistant.
Item {
    id: root
    required property AppEnvironment env
    readonly property int step: env.ui.firstRunStep
    readonly property bool askingGoogleClient: env.ui.askingGoogleClient
    property bool addingICloud: false
    property string client: "claudeCode"
    property string level: "draft"

    AccountsModel {
        id: accountsModel
        env: root.env
    }
    AssistantModel {
        id: assistantModel
        env: root.env
    }
    CalendarsModel {
        id: calendarsModel
        env: root.env
    }
    FirstRunModel {
        id: firstRunModel
        env: root.env
    }

    function addGoogle() {
        if (accountsModel.addGoogle(true) === "askClient")
            root.env.ui.askingGoogleClient = true;
    }
    function turnOn() {
        assistantModel.turnOn(root.client, root.level);
        firstRunModel.move("turnOn");
    }
    function primaryAction() {
        if (root.step === 1 || root.step === 2)
            firstRunModel.move("continue");
        else
            root.turnOn();
    }

    WindowGlass {
        anchors.fill: parent
    }

    // A screen reader hears which step shows, as it changes.
    Announcer {}
    onStepChanged: {
        const titles = ["Connect your mail", "Pick your calendars", "Let an assistant sort your inbox"];
        if (!T.snapshotMode)
            ReaderFocus.announce(T.spoken(["Step " + Math.min(root.step, 3) + " of 3",
                                           titles[Math.min(Math.max(root.step, 1), 3) - 1]]));
    }

    Item {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 56
        anchors.rightMargin: 56
        anchors.topMargin: 18
        anchors.bottomMargin: 22

        Item {
            id: header
            width: parent.width
            height: 20
            FakeTrafficLights {
                visible: T.snapshotMode
                anchors.verticalCenter: parent.verticalCenter
                x: -36
            }
            Text {
                textFormat: Text.PlainText
                objectName: "stepCounter"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: root.step + " of 3"
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.caption
                color: T.textTertiary
            }
        }

        // Step 1: mail.
        Column {
            id: mailStep
            anchors.top: header.bottom
            anchors.topMargin: 28
            width: parent.width
            visible: root.step === 1
            spacing: 0
            StepTitle {
                title: "Connect your mail"
                paragraph: "Norl talks to your accounts straight from this computer. There is no server in between."
            }
            Item { width: 1; height: 20 }
            Surface {
                kind: "card"
                radius: 16
                width: parent.width
                height: accountList.implicitHeight
                Column {
                    id: accountList
                    width: parent.width
                    Repeater {
                        model: accountsModel.rows
                        delegate: Column {
                            id: accountRow
                            required property var modelData
                            width: parent ? parent.width : 0
                            FirstRunAccountRow {
                                width: parent.width
                                accountColor: accountRow.modelData.color
                                title: accountRow.modelData.email
                                detail: accountRow.modelData.firstRunDetail
                                Chip {
                                    anchors.right: parent.right
                                    anchors.rightMargin: 14
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: "Connected"
                                    tone: "done"
                                }
                            }
                            HairlineDivider {
                                width: parent.width
                            }
                        }
                    }
                    FirstRunAccountRow {
                        visible: accountsModel.offersICloud
                        width: parent.width
                        accountColor: "icloud"
                        title: "iCloud"
                        detail: "Mail, and calendars on this computer"
                        NorlButton {
                            objectName: "connectICloud"
                            anchors.right: parent.right
                            anchors.rightMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            kind: "paper"
                            barHeight: 28
                            text: "Connect"
                            enabled: accountsModel.hasConnector
                            onClicked: if (accountsModel.mayAddICloud()) root.addingICloud = true
                        }
                    }
                }
            }
            Item { width: 1; height: 16 }
            Item {
                width: parent.width
                height: 30
                Row {
                    spacing: 8
                    SymbolButton {
                        objectName: "addGoogle"
                        kind: "glass"
                        font: T.bodyM
                        text: accountsModel.busy ? "Waiting for Google\u2026" : "Add a Google account"
                        enabled: accountsModel.hasConnector && !accountsModel.busy
                        onClicked: root.addGoogle()
                    }
                    NorlButton {
                        visible: accountsModel.busy
                        kind: "plain"
                        text: "Cancel"
                        font: T.caption
                        onClicked: accountsModel.cancelGoogle()
                    }
                }
                NorlButton {
                    objectName: "lookAround"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    kind: "plain"
                    text: "Look around with sample data"
                    font: T.caption
                    onClicked: firstRunModel.lookAround()
                }
            }
            Item { width: 1; height: 14 }
            GoogleDataNotice {
                model: assistantModel
            }
        }

        // Step 2: calendars.
        Column {
            id: calendarStep
            anchors.top: header.bottom
            anchors.topMargin: 28
            width: parent.width
            visible: root.step === 2
            spacing: 0
            // Asked every time this step shows; the system asks the owner only once.
            Component.onCompleted: if (visible) accountsModel.requestCalendarAccess()
            onVisibleChanged: if (visible) accountsModel.requestCalendarAccess()
            StepTitle {
                title: "Pick your calendars"
                paragraph: "They share one view. Each keeps the color of its account."
            }
            Item { width: 1; height: 20 }
            Surface {
                kind: "card"
                radius: 16
                width: parent.width
                height: toggles.implicitHeight + 24
                CalendarToggles {
                    id: toggles
                    x: 16
                    y: 12
                    width: parent.width - 32
                    calendars: calendarsModel
                }
            }
        }

        // Step 3 (and any other value): the assistant, made afresh each time it shows.
        SheetLoader {
            id: agentStep
            anchors.top: header.bottom
            anchors.topMargin: 28
            width: parent.width
            open: root.step !== 1 && root.step !== 2
            file: "AgentStep.qml"
            properties: ({ assistant: assistantModel, client: root.client, level: root.level,
                           width: content.width })
        }
        Connections {
            target: agentStep.item
            ignoreUnknownSignals: true
            function onClientChosen(chosen) { root.client = chosen; }
            function onLevelChosen(chosen) { root.level = chosen; }
        }
        Binding {
            target: agentStep.item
            property: "client"
            value: root.client
            when: agentStep.item !== null
        }
        Binding {
            target: agentStep.item
            property: "level"
            value: root.level
            when: agentStep.item !== null
        }

        Item {
            id: footer
            objectName: "footer"
            anchors.bottom: parent.bottom
            width: parent.width
            height: 30
            Text {
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
                text: firstRunModel.hint(root.step)
                Accessible.role: Accessible.StaticText
                Accessible.name: T.spoken([text])
                font: T.caption
                color: T.textTertiary
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                NorlButton {
                    objectName: "back"
                    visible: root.step === 2
                    kind: "glass"
                    text: "Back"
                    onClicked: firstRunModel.move("back")
                }
                NorlButton {
                    objectName: "notNow"
                    visible: root.step !== 1 && root.step !== 2
                    kind: "glass"
                    text: "Not now"
                    onClicked: {
                        assistantModel.notNow();
                        firstRunModel.move("notNow");
                    }
                }
                Item {
                    implicitWidth: primary.implicitWidth
                    implicitHeight: primary.implicitHeight
                    NorlButton {
                        id: primary
                        objectName: "primary"
                        anchors.fill: parent
                        kind: "prominent"
                        text: root.step === 1 || root.step === 2 ? "Continue" : "Turn on"
                        enabled: root.step === 1 ? firstRunModel.hasAccount
                               : root.step === 2 ? true
                               : assistantModel.revision >= 0 && assistantModel.canTurnOn(root.client)
                        onClicked: root.primaryAction()
                        // Heard while the keyboard is on its stand-in.
                        Accessible.focused: primaryStop.activeFocus
                        Accessible.description: enabled ? ""
                                              : root.step === 1 ? "Unavailable until you add an account."
                                              : "Unavailable."
                    }
                    OffButtonStop {
                        id: primaryStop
                        objectName: "primaryStop"
                        button: primary
                    }
                }
            }
        }
    }

    MessageToast {
        anchors.fill: parent
    }

    // The iCloud panel over a dimmed screen; Escape closes it as it does every sheet.
    Item {
        anchors.fill: parent
        visible: root.addingICloud
        z: 20
        Shortcut {
            sequence: "Escape"
            enabled: root.addingICloud
            onActivated: root.addingICloud = false
        }
        Rectangle {
            anchors.fill: parent
            color: T.scrim
            TapHandler {
                onTapped: root.addingICloud = false
            }
        }
        Surface {
            kind: "raised"
            radius: 20
            anchors.centerIn: parent
            width: 420
            height: icloudLoader.implicitHeight + 40
            TapHandler {}
            SheetLoader {
                id: icloudLoader
                x: 20
                y: 20
                width: 380
                open: root.addingICloud
                file: "ICloudForm.qml"
                properties: ({ env: root.env, width: 380 })
            }
            Connections {
                target: icloudLoader.item
                ignoreUnknownSignals: true
                function onDone() { root.addingICloud = false; }
            }
        }
    }

    SettingsSheet {
        open: root.askingGoogleClient
        panelWidth: 480
        onDismissed: root.env.ui.askingGoogleClient = false
        SheetLoader {
            id: clientLoader
            open: root.askingGoogleClient
            file: "GoogleClientSheet.qml"
            properties: ({ accounts: accountsModel, width: 440 })
        }
        Connections {
            target: clientLoader.item
            ignoreUnknownSignals: true
            function onDone(saved) {
                root.env.ui.askingGoogleClient = false;
                if (saved)
                    root.addGoogle();
            }
        }
    }

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: primary.enabled && !root.addingICloud && !root.askingGoogleClient
        onActivated: root.primaryAction()
    }
}
