#!/usr/bin/env python3
"""Stand-in for the claude and codex programs in tests.

The first argument names the program ("claude" or "codex"); the rest are the program's own.
It answers --version and the status command from environment variables (with
$STANDIN_STATUS_GATE set, the status command creates that path + ".asked" and answers only once
the path itself exists), and for a run replays
the recorded stream in $STANDIN_STREAM line by line. Lines starting with "@" are directives:

  @sleep S            wait S seconds
  @exit N             end now with exit code N
  @stderr TEXT        write TEXT and a line feed to standard error
  @partial TEXT       write TEXT to standard output without a line feed
  @child PIDFILE      start `sleep 300` (it keeps standard output open) and write its pid
  @ignore-term        ignore SIGTERM from here on
  @trap-term FILE     on SIGTERM write FILE and exit 143
  @call TOOL JSON     call a tool of Norl's server with the run's token; the answer is appended
                      to $STANDIN_CALLS
  @answer TEXT        write TEXT to the file named after -o (Codex's last message)
  @link-answer PATH   make the file named after -o a hard link to PATH
  @stubborn PIDFILE   start a child that ignores SIGTERM (output to the null device), wait until
                      it does, and write its pid
  @escape PIDFILE     start a process that leaves the group and the session (a double fork and
                      setsid, as a daemon does) and ignores SIGTERM; write its pid once it runs
  @flood N TEXT       write TEXT N times, each time with {i} replaced by the line's number mod 2
  @steps N BYTES      N tool calls (Claude's stream, tools Tool0, Tool1 ...), each followed by
                      its result: a line of BYTES bytes of text
  @mark FILE          create FILE
  @signal N           end now by signal N (without a core file)

Every invocation appends its arguments, working folder, token, PATH and MCP configuration to
$STANDIN_LOG as one JSON line.
"""
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request


def log_invocation(program, args):
    path = os.environ.get("STANDIN_LOG")
    if not path:
        return
    entry = {}
    config = option(args, "--mcp-config")
    if config and os.path.exists(config):
        entry["mcp"] = open(config).read()
        entry["mcpMode"] = oct(os.stat(config).st_mode & 0o777)
    with open(path, "a") as f:
        f.write(json.dumps({**entry, "program": program, "args": args, "cwd": os.getcwd(),
                            "token": os.environ.get("NORL_TOKEN", ""),
                            "path": os.environ.get("PATH", ""),
                            "claudecode": os.environ.get("CLAUDECODE")}) + "\n")


def option(args, name):
    for i, a in enumerate(args[:-1]):
        if a == name:
            return args[i + 1]
    return None


def server(program, args):
    if program == "claude":
        with open(option(args, "--mcp-config")) as f:
            norl = json.load(f)["mcpServers"]["norl"]
        return norl["url"]
    for i, a in enumerate(args[:-1]):
        if a == "-c" and args[i + 1].startswith("mcp_servers.norl.url="):
            return args[i + 1].split("=", 1)[1].strip('"')
    raise SystemExit("no server")


def call(program, args, tool, arguments):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": tool, "arguments": json.loads(arguments)}}).encode()
    request = urllib.request.Request(server(program, args), data=body, method="POST", headers={
        "Authorization": "Bearer " + os.environ.get("NORL_TOKEN", ""),
        "Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
    try:
        with urllib.request.urlopen(request, timeout=20) as answer:
            text = answer.read().decode()
            status = answer.status
    except urllib.error.HTTPError as e:
        text, status = e.read().decode(), e.code
    with open(os.environ["STANDIN_CALLS"], "a") as f:
        f.write(json.dumps({"status": status, "body": text}) + "\n")


def replay(program, args):
    stream = os.environ.get("STANDIN_STREAM")
    lines = open(stream).read().split("\n") if stream else []
    for line in lines:
        if not line.startswith("@"):
            if line:
                sys.stdout.write(line + "\n")
                sys.stdout.flush()
            continue
        word, _, rest = line[1:].partition(" ")
        if word == "sleep":
            time.sleep(float(rest))
        elif word == "exit":
            sys.exit(int(rest))
        elif word == "stderr":
            sys.stderr.write(rest + "\n")
            sys.stderr.flush()
        elif word == "partial":
            sys.stdout.write(rest)
            sys.stdout.flush()
        elif word == "child":
            child = subprocess.Popen(["sleep", "300"])
            with open(rest, "w") as f:
                f.write(str(child.pid))
        elif word == "ignore-term":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        elif word == "trap-term":
            def on_term(*_):
                open(rest, "w").write("TERM")
                os._exit(143)
            signal.signal(signal.SIGTERM, on_term)
        elif word == "call":
            tool, _, arguments = rest.partition(" ")
            call(program, args, tool, arguments or "{}")
        elif word == "stubborn":
            ready = rest + ".ready"
            child = subprocess.Popen(
                [sys.executable, "-c",
                 "import signal, time\n"
                 "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                 "open(%r, 'w').write('ready')\n"
                 "time.sleep(300)\n" % ready],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not os.path.exists(ready):
                time.sleep(0.01)
            with open(rest, "w") as f:
                f.write(str(child.pid))
        elif word == "escape":
            ready = rest + ".ready"
            subprocess.run(
                [sys.executable, "-c",
                 "import os, signal, time\n"
                 "if os.fork(): os._exit(0)\n"
                 "os.setsid()\n"
                 "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                 "open(%r + '.tmp', 'w').write(str(os.getpid()))\n"
                 "os.rename(%r + '.tmp', %r)\n"
                 "time.sleep(300)\n" % (ready, ready, ready)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while not os.path.exists(ready):
                time.sleep(0.01)
            os.rename(ready, rest)
        elif word == "flood":
            count, _, text = rest.partition(" ")
            lines = [text.replace("{i}", str(i % 2)) + "\n" for i in range(2)]
            block = "".join(lines[i % 2] for i in range(1000))
            for _ in range(int(count) // 1000):
                sys.stdout.write(block)
            sys.stdout.flush()
        elif word == "steps":
            count, size = (int(v) for v in rest.split())
            for i in range(count):
                sys.stdout.write(json.dumps({"type": "assistant", "message": {"content": [
                    {"type": "tool_use", "name": "Tool%d" % i, "input": {}}]}}) + "\n")
                sys.stdout.write(json.dumps({"type": "user", "message": {"content": [
                    {"type": "tool_result", "content": "x" * size}]}}) + "\n")
            sys.stdout.flush()
        elif word == "mark":
            open(rest, "w").close()
        elif word == "signal":
            import resource
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            sys.stdout.flush()
            signal.signal(int(rest), signal.SIG_DFL)
            os.kill(os.getpid(), int(rest))
        elif word == "answer":
            with open(option(args, "-o"), "w") as f:
                f.write(rest.replace("\\n", "\n"))
        elif word == "link-answer":
            os.link(rest, option(args, "-o"))
    sys.exit(int(os.environ.get("STANDIN_EXIT", "0")))


def main():
    program, args = sys.argv[1], sys.argv[2:]
    log_invocation(program, args)
    if args == ["--version"]:
        version = os.environ.get("STANDIN_VERSION_" + program.upper())
        if version is None:
            version = "2.0.14 (Claude Code)" if program == "claude" else "codex-cli 0.40.0"
        if version == "FAIL":
            sys.exit(1)
        print(version)
        return
    status_words = ["auth", "status"] if program == "claude" else ["login", "status"]
    if args == status_words:
        gate = os.environ.get("STANDIN_STATUS_GATE")
        if gate:
            # A slow sign-in check: says it was asked, then answers once the test opens the gate.
            open(gate + ".asked", "w").close()
            deadline = time.time() + 120
            while not os.path.exists(gate) and time.time() < deadline:
                time.sleep(0.01)
        default = '{"loggedIn": true}' if program == "claude" else "Logged in using ChatGPT"
        print(os.environ.get("STANDIN_STATUS", default))
        return
    replay(program, args)


main()
