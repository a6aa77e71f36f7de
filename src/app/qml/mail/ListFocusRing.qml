import QtQuick
import Norl

// The ring round a mail list that has the keyboard while none of its rows is selected: a selected
// row shows the ring itself. Placed beside the list, over it.
Item {
    id: root
    required property ListView listView
    required property MailGroupsModel listRows
    required property string selectedId

    anchors.fill: listView
    FocusRing {
        shown: root.listView.activeFocus && root.listRows.count >= 0
               && root.listRows.rowOf(root.selectedId) < 0
        inside: true
        controlRadius: 10
    }
}
