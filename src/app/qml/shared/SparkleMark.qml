import QtQuick
import Norl

// The mark of agents.
Symbol {
    name: "sparkle"
    color: T.agent
}
