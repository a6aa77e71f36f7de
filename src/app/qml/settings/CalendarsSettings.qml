import QtQuick
import Norl

// The Calendars page: a switch per calendar, and the request for this computer's calendars.
SettingsPage {
    id: root
    required property AppEnvironment env
    title: "Calendars"
    subtitle: "They share one view. Each keeps the color of its account."

    CalendarsModel {
        id: calendarsModel
        env: root.env
    }
    AccountsModel {
        id: accountsModel
        env: root.env
    }

    CalendarToggles {
        width: parent.width
        calendars: calendarsModel
    }
    Item { width: 1; height: 14 }
    NorlButton {
        visible: calendarsModel.hasConnector
        kind: "paper"
        barHeight: 28
        text: "Allow access to calendars on this computer"
        onClicked: accountsModel.requestCalendarAccess()
    }
}
