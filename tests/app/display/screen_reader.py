#!/usr/bin/python3
"""What a screen reader learns of a program through the desktop's accessibility bus (AT-SPI).

  screen_reader.py tree PID     prints the program's tree as one JSON document
  screen_reader.py act PID NAME  invokes the first action of the first shown object named NAME, as a
                                reader does when the owner activates it, and prints
                                {"action": ..., "done": ...}
  screen_reader.py every PID    prints every object of the program, hidden ones too, as one JSON
                                list without children: what any client on the bus can read
  screen_reader.py follow PID [SECONDS]
                                walks the program's tree once, reading each object as a reader does
                                on attaching, prints {"type": "ready", "walked": N}, then follows the
                                program's events, reading each source and its parent as they come,
                                and prints one JSON line for each, until its input closes; with
                                SECONDS it takes that long over each focus event before it reads
                                the source, its parent and its siblings, as a full reader does
                                while it works out what to say (the program goes on meanwhile)

Each object is described by its role, name, description, states, text and actions; an event also
by its data when that is text (what a text change inserted or deleted).
"""
import json
import sys
import threading
import time

import pyatspi

# Events a reader follows while the owner works.
EVENTS = ("focus:", "object:state-changed", "object:children-changed", "object:property-change",
          "object:text-changed",
          "object:active-descendant-changed", "window:")


def application(pid, seconds=20):
    """The program's root on the bus; it registers there as it starts, so wait for it a while."""
    end = time.monotonic() + seconds
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:
                continue
        if time.monotonic() > end:
            return None
        time.sleep(0.1)


def describe(node):
    """What a reader asks of an object it meets."""
    found = {
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "states": [pyatspi.stateToString(s) for s in node.getState().getStates()],
    }
    try:
        found["text"] = node.queryText().getText(0, -1)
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


def walk(root, limit=1500):
    """Reads every object under root, hidden ones too, as a reader does on attaching; how many."""
    seen = 0
    stack = [root]
    while stack and seen < limit:
        node = stack.pop()
        if node is None:
            continue
        seen += 1
        try:
            describe(node)
            stack.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        except Exception:
            pass
    return seen


def every(root, limit=20000):
    """Every object under root, hidden ones too."""
    found = []
    stack = [root]
    while stack and len(found) < limit:
        node = stack.pop()
        if node is None:
            continue
        try:
            found.append(describe(node))
            stack.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        except Exception:
            pass
    return found


def act(root, name):
    """Invokes the default action of the first shown object named name."""
    stack = [root]
    while stack:
        node = stack.pop(0)
        if node is None:
            continue
        states = node.getState()
        if node.name == name and states.contains(pyatspi.STATE_SHOWING):
            try:
                action = node.queryAction()
            except NotImplementedError:
                action = None
            if action is not None and action.nActions > 0:
                return {"action": action.getName(0), "done": bool(action.doAction(0))}
        if node is root or states.contains(pyatspi.STATE_SHOWING):
            stack.extend(node.getChildAtIndex(i) for i in range(node.childCount))
    return {"error": "nothing shown named " + name + " has an action"}


def follow(app, pid, delay=0.0):
    def heard(event):
        # The object may be gone by the time the event arrives (a view torn down): a reader
        # asks anyway, and lives with the error.
        try:
            if event.host_application is None or event.host_application.get_process_id() != pid:
                return
            slow = delay > 0 and (event.type.startswith("focus:") or
                                  event.type.startswith("object:state-changed:focused"))
            if slow:
                time.sleep(delay)
            source = describe(event.source)
            parent = event.source.parent
            if parent is not None:
                describe(parent)
                if slow:
                    for i in range(parent.childCount):
                        sibling = parent.getChildAtIndex(i)
                        if sibling is not None:
                            describe(sibling)
            if "defunct" in source["states"]:
                source = None
        except Exception:
            source = None
        heard_event = {"type": event.type, "detail": event.detail1, "source": source}
        if isinstance(event.any_data, str):
            heard_event["data"] = event.any_data
        print(json.dumps(heard_event), flush=True)

    pyatspi.Registry.registerEventListener(heard, *EVENTS)

    def watch_input():
        sys.stdin.read()
        pyatspi.Registry.stop()

    threading.Thread(target=watch_input, daemon=True).start()
    print(json.dumps({"type": "ready", "walked": walk(app)}), flush=True)
    pyatspi.Registry.start()


def main():
    mode, pid = sys.argv[1], int(sys.argv[2])
    app = application(pid)
    if app is None:
        print(json.dumps({"error": "the program is not on the accessibility bus"}), flush=True)
        return 2
    if mode == "tree":
        print(json.dumps(tree(app)), flush=True)
    elif mode == "every":
        print(json.dumps(every(app)), flush=True)
    elif mode == "act":
        print(json.dumps(act(app, sys.argv[3])), flush=True)
    elif mode == "follow":
        follow(app, pid, float(sys.argv[3]) if len(sys.argv) > 3 else 0.0)
    else:
        print(json.dumps({"error": "unknown mode " + mode}), flush=True)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
