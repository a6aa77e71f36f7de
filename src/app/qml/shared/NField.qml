import QtQuick
import Norl

// A text entry without background or border of its own: one line, a secure line or a growing
// multi-line editor. In snapshot mode it is fixed text.
Item {
    id: root
    property string placeholder
    // What the field is, for a screen reader; the placeholder when the field has no label.
    property string label: placeholder
    // What the field holds: the owner's typing sets it, which ends any binding of it.
    property string text: value
    // The state the field shows, for a field bound to state: every change of it reaches the
    // field, also one made elsewhere (a reset, a restored default, a value the program fills in)
    // after the owner typed. Bind state here, never to `text`.
    property string value
    onValueChanged: if (text !== value) text = value
    property font font: T.body
    property bool secure: false
    property bool vertical: false
    property real minLines: 1
    property real maxLines: 6
    // Take the keyboard when shown, once at once and once a moment later.
    property bool focusOnAppear: false
    // What a reader hears after the field's name: that it is empty, with the placeholder as a
    // hint (unless it only repeats the name); nothing once it holds text. The placeholder is
    // never heard as the field's text.
    readonly property string readerHint: text.length > 0 ? ""
                                         : T.spoken(["Empty", placeholder !== label ? placeholder : ""])
    // What snapshot mode shows.
    readonly property string shownText: text.length === 0 ? placeholder : T.snapshotText(text, secure)
    readonly property bool multiLine: vertical && !secure

    implicitWidth: 120
    implicitHeight: multiLine ? Math.min(Math.max(editor.implicitHeight, minLines * 20), maxLines * 20)
                              : Math.max(line.implicitHeight, snapshotLabel.implicitHeight)

    function takeFocus() {
        input.forceActiveFocus();
    }
    // Whether the keyboard is in the field.
    readonly property bool editing: line.activeFocus || editor.activeFocus || secretInput.activeFocus
    // The item that takes the keyboard, where a screen reader's focus goes back to.
    readonly property Item input: multiLine ? editor : secure ? secretInput : line
    function moveFocus(forward) {
        const next = editor.nextItemInFocusChain(forward);
        if (next)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason);
    }
    // For a field that is hidden rather than destroyed: a hidden editor that kept the keyboard
    // would get it back whenever the window's root takes it.
    function releaseFocus() {
        line.focus = false;
        editor.focus = false;
        secretInput.focus = false;
    }
    Component.onCompleted: if (focusOnAppear && !T.snapshotMode) { takeFocus(); focusAgain.start(); }
    Timer {
        id: focusAgain
        interval: 50
        // Only when the sheet's opening took the keyboard away: never from a control the owner
        // has already moved to, however quickly they typed and pressed Tab.
        onTriggered: {
            const current = root.Window.activeFocusItem;
            if (!current || !current.activeFocusOnTab)
                root.takeFocus();
        }
    }

    Text {
        id: snapshotLabel
        textFormat: Text.PlainText
        visible: T.snapshotMode
        anchors.fill: parent
        verticalAlignment: root.multiLine ? Text.AlignTop : Text.AlignVCenter
        text: root.shownText
        font: root.font
        color: root.text.length === 0 ? T.textTertiary : T.textPrimary
        elide: Text.ElideRight
    }
    TextInput {
        id: line
        visible: !T.snapshotMode && !root.multiLine && !root.secure
        anchors.fill: parent
        verticalAlignment: TextInput.AlignVCenter
        // A secret is never held here: this entry is on the accessibility bus with its text.
        text: root.secure ? "" : root.text
        onTextEdited: root.text = text
        Accessible.role: Accessible.EditableText
        Accessible.name: T.spoken([root.label])
        Accessible.description: root.readerHint
        Accessible.ignored: root.secure
        activeFocusOnTab: true
        font: root.font
        color: T.textPrimary
        selectionColor: T.accentSoft
        clip: true
    }
    // A secret's entry: the reader gets a password text of bullets, never the characters.
    SecretLine {
        id: secretBox
        objectName: "secretLine"
        visible: !T.snapshotMode && root.secure
        anchors.fill: parent
        input: secretInput
        // A plain client to Qt, so the entry's text updates reach no editable text: the item's
        // own interface says it is a password text.
        Accessible.role: Accessible.Client
        Accessible.name: T.spoken([root.label])
        Accessible.description: root.readerHint
        Accessible.ignored: !root.secure
        // No accessible property of its own: it would put the secret on the bus.
        TextInput {
            id: secretInput
            anchors.fill: parent
            verticalAlignment: TextInput.AlignVCenter
            text: root.secure ? root.text : ""
            onTextEdited: root.text = text
            echoMode: TextInput.Password
            activeFocusOnTab: true
            font: root.font
            color: T.textPrimary
            selectionColor: T.accentSoft
            clip: true
        }
    }
    Flickable {
        id: flick
        visible: !T.snapshotMode && root.multiLine
        anchors.fill: parent
        anchors.leftMargin: -5
        anchors.rightMargin: -5
        contentWidth: width
        contentHeight: editor.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        TextEdit {
            id: editor
            textFormat: TextEdit.PlainText
            width: flick.width
            leftPadding: 5
            rightPadding: 5
            // Only a multi-line field's text: a hidden editor is still on the accessibility bus.
            text: root.multiLine ? root.text : ""
            // Text that comes from the state (a draft brought back, a mode switched) leaves the
            // caret at its end, where the owner goes on writing; the editor would put it first.
            onTextChanged: {
                if (!root.multiLine)
                    return;
                if (text !== root.text)
                    root.text = text;
                else
                    cursorPosition = length;
            }
            wrapMode: TextEdit.Wrap
            activeFocusOnTab: true
            Accessible.role: Accessible.EditableText
            Accessible.name: T.spoken([root.label])
            Accessible.description: root.readerHint
            Accessible.multiLine: true
            Accessible.ignored: !root.multiLine
            // Tab moves on to the next control, as in every field of a form, rather than typing a
            // tab character the message could do without.
            Keys.onTabPressed: root.moveFocus(true)
            Keys.onBacktabPressed: root.moveFocus(false)
            font: root.font
            color: T.textPrimary
            selectionColor: T.accentSoft
        }
    }
    Text {
        textFormat: Text.PlainText
        visible: !T.snapshotMode && root.text.length === 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: root.multiLine ? parent.top : undefined
        anchors.verticalCenter: root.multiLine ? undefined : parent.verticalCenter
        text: root.placeholder
        font: root.font
        color: T.textTertiary
        elide: Text.ElideRight
    }
}
