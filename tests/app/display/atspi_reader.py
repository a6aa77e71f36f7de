#!/usr/bin/python3
# What a screen reader learns of a program through the desktop's accessibility bus (AT-SPI).
#   atspi_reader.py tree PID     prints the program's tree as one JSON document
#   atspi_reader.py listen PID   prints, one JSON line each, the focus and selection events a
#                                reader hears from the program, until its input closes
import json
import os
import sys
import threading

import pyatspi


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def describe(node):
    states = node.getState()
    found = {
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "states": [pyatspi.stateToString(s) for s in states.getStates()],
    }
    try:
        text = node.queryText()
        found["text"] = text.getText(0, -1)
    except NotImplementedError:
        pass
    try:
        action = node.queryAction()
        found["actions"] = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        pass
    return found


def tree(node, depth=0):
    found = describe(node)
    # Hidden subtrees (pages of a stack, closed sheets) are not read; a reader skips them too.
    if depth > 0 and "showing" not in found["states"] and "visible" not in found["states"]:
        return None
    children = []
    if depth < 60:
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None:
                continue
            shown = tree(child, depth + 1)
            if shown is not None:
                children.append(shown)
    found["children"] = children
    return found


def main():
    mode, pid = sys.argv[1], int(sys.argv[2])
    app = application(pid)
    if app is None:
        print(json.dumps({"error": "the program is not on the accessibility bus"}), flush=True)
        return 2
    if mode == "tree":
        print(json.dumps(tree(app)), flush=True)
        return 0

    def heard(event):
        try:
            source = describe(event.source)
        except Exception:
            return
        if event.host_application is None or event.host_application.get_process_id() != pid:
            return
        print(json.dumps({"type": event.type, "detail": event.detail1, "source": source}),
              flush=True)

    pyatspi.Registry.registerEventListener(heard, "focus:", "object:state-changed:focused",
                                           "object:state-changed:selected")

    def watch_input():
        sys.stdin.read()
        pyatspi.Registry.stop()

    threading.Thread(target=watch_input, daemon=True).start()
    print(json.dumps({"type": "listening"}), flush=True)
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
