import QtQuick
import Norl

// The whose-turn tabs; the compact form beside an open conversation.
FilterTabs {
    id: root
    required property MailScreen screen
    property bool compact: false
    objectName: compact ? "compactFilters" : "fullFilters"
    options: compact ? screen.compactTabs : screen.fullTabs
    Accessible.name: "Whose turn"
    selection: screen.env ? screen.env.ui.mailFilter : "needsYou"
    onChose: value => root.screen.chooseFilter(value)
}
