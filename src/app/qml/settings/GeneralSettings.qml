import QtQuick
import Norl

// The General page: open at login, the badge count, remembered senders and the sample data.
SettingsPage {
    id: root
    readonly property var senders: generalModel.senders
    required property AppEnvironment env
    property bool confirmRemove: false
    title: "General"
    subtitle: "How Norl behaves on this computer."

    GeneralModel {
        id: generalModel
        env: root.env
    }

    SettingsRow {
        title: "Open at login"
        detail: "Norl keeps sorting and sending from the tray when its window is closed."
        NorlSwitch {
            id: loginSwitch
            checked: generalModel.launchAtLogin
            onToggled: on => {
                generalModel.setLaunchAtLogin(on);
                // The switch shows the stored choice; a refused change goes back.
                loginSwitch.checked = Qt.binding(() => generalModel.launchAtLogin);
            }
        }
    }
    SettingsRow {
        title: "Badge count"
        detail: "Shows how many things need you."
        NorlSwitch {
            id: badgeSwitch
            checked: generalModel.dockBadge
            onToggled: on => {
                generalModel.setDockBadge(on);
                badgeSwitch.checked = Qt.binding(() => generalModel.dockBadge);
            }
        }
    }
    SectionLabel {
        visible: generalModel.senders.length > 0
        topPadding: 16
        bottomPadding: 4
        text: "Remembered senders"
    }
    Repeater {
        model: root.senders.map(r => Object.assign({ owner: generalModel }, r))
        delegate: SettingsRow {
            id: sender
            required property var modelData
            title: modelData.email
            detail: modelData.detail
            NorlButton {
                kind: "paper"
                barHeight: 28
                text: "Forget"
                onClicked: sender.modelData.owner.forget(sender.modelData.email)
            }
        }
    }
    SettingsRow {
        visible: generalModel.sampleData
        title: "Sample data"
        detail: "You are looking around with sample mail and events. Removing them keeps your own accounts."
        divider: false
        NorlButton {
            kind: "paper"
            barHeight: 28
            text: "Remove sample data"
            onClicked: root.confirmRemove = true
        }
    }

    SettingsConfirm {
        parent: root
        open: root.confirmRemove
        title: "Remove the sample data?"
        message: "The sample accounts, their mail and events, and the sample agents and activity go away. Your own accounts and everything in them stay."
        onConfirmed: generalModel.removeSampleData()
        onClosed: root.confirmRemove = false
    }
}
