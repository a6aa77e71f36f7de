import QtQuick
import QtWebEngine
import Norl

// A message's HTML body in a sandboxed web view. BodyViews makes and deletes it, never the
// message view that shows it, so it keeps its own QML context for as long as the web engine can
// reach it. Once given back it has no body, and every navigation it is still sent is refused.
WebEngineView {
    id: web
    objectName: "bodyView"
    property MailBody body: null
    anchors.fill: parent
    profile: MailBodies.profile // qmllint disable
    backgroundColor: "white"
    // Puts the view in the window's accessibility tree, where the web engine's own interface
    // answers for it: the page's document, its headings, paragraphs and links. The view is made
    // apart and placed in its frame later, so nothing else would list it.
    Accessible.role: Accessible.Document
    settings.javascriptEnabled: false
    settings.javascriptCanOpenWindows: false
    settings.pluginsEnabled: false
    settings.localContentCanAccessFileUrls: false
    settings.localContentCanAccessRemoteUrls: false
    settings.autoLoadIconsForPage: false
    settings.focusOnNavigationEnabled: false
    onNavigationRequested: request => {
        const clicked = request.navigationType === WebEngineNavigationRequest.LinkClickedNavigation;
        if (web.body && web.body.navigate(request.url, clicked))
            request.accept();
        else
            request.reject();
    }
    // A link that asks for a new window opens outside as any other link does; the window itself
    // is never made.
    onNewWindowRequested: request => {
        if (web.body)
            web.body.navigate(request.requestedUrl, request.userInitiated);
    }
    // The document is set once the view is complete, never while it is being made (the profile
    // must be in place first). An empty address, once the body is gone, loads nothing.
    Component.onCompleted: web.url = Qt.binding(() => web.body ? web.body.documentUrl : "")
    // The document is measured by script whenever the engine's size moves (an image loaded, the
    // width changed). The engine's own size is never below the view's and comes with frames that
    // may be late: taken as it stands, a frame drawn before a short document shrank the view grew
    // it back to the view's first height for good.
    function measure() {
        web.runJavaScript(web.body.heightScript, WebEngineScript.ApplicationWorld, result => { // qmllint disable unqualified
            if (web.body)
                web.body.measured(result);
        });
    }
    onContentsSizeChanged: {
        if (web.body && !web.loading)
            web.measure();
    }
    // Measured as soon as it has loaded, so the view takes its height at once.
    onLoadingChanged: info => {
        if (!web.body || info.status !== WebEngineView.LoadSucceededStatus)
            return;
        web.runJavaScript(web.body.stillScript, WebEngineScript.ApplicationWorld);
        web.measure();
    }
    // Where a link goes is shown beside the body; a reader on it by the keyboard is told.
    onLinkHovered: hoveredUrl => {
        if (!web.body)
            return;
        const target = hoveredUrl.toString();
        web.body.linkTarget = target;
        if (target !== "" && web.activeFocus)
            ReaderFocus.announce("Goes to " + target);
    }
}
