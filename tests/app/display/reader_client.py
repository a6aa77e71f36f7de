"""A screen reader's client on the accessibility bus, as a reader attaches to a program.

Finds the application named by the first argument, walks its tree once (each name, role, state
and text, as a reader does on attaching), then follows its events, reading each source as it
comes, until stopped. Prints "ready" once the walk is done, and one line for each event that
reaches it.
"""
import sys
import time

import pyatspi


def app_named(name, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.1)
    return None


def read(node):
    """What a reader asks of an object it meets."""
    node.name
    node.getRole()
    node.getState().getStates()
    try:
        text = node.queryText()
        text.getText(0, min(text.characterCount, 200))
    except NotImplementedError:
        pass


def walk(root, limit=1500):
    seen = 0
    stack = [root]
    while stack and seen < limit:
        node = stack.pop()
        if node is None:
            continue
        seen += 1
        try:
            read(node)
            stack.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        except Exception:
            pass
    return seen


def heard(event):
    try:
        read(event.source)
        parent = event.source.parent
        if parent is not None:
            read(parent)
    except Exception:
        pass
    print("event", event.type, flush=True)


def main():
    app = app_named(sys.argv[1])
    if app is None:
        print("missing", flush=True)
        return 1
    pyatspi.Registry.registerEventListener(
        heard, "focus:", "object:state-changed", "object:children-changed",
        "object:property-change", "object:active-descendant-changed", "window:")
    print("ready", walk(app), flush=True)
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
