"""The loopback link of the remote component's key helpers.

A helper is started (elevated) with --port and --token, and with --private-copy naming the
folder of the checked copy it runs from, which it removes once its modules are loaded. It
connects back to the application on 127.0.0.1 at that port, sends the token as its first
line, then one line whenever the held keys change and at least one line a second, until
the application sends "stop" or closes the connection.

The held keys are read from the machine's remote key source. On the simulated machine that
source is the world's control socket (QUELTO_SIM_CONTROL, op "remote.held_buttons"); where
no source can be read the helper reports "waiting" and forwards no key.
"""

import argparse
import json
import os
import shutil
import socket
import threading
import time

HEARTBEAT_SECONDS = 1.0
POLL_SECONDS = 0.05


class KeySource:
    """The buttons held on the remotes, or None when they cannot be read."""

    def __init__(self):
        self._path = os.environ.get("QUELTO_SIM_CONTROL", "")
        self._sock = None
        self._buffer = b""

    def held(self):
        if not self._path:
            return None
        try:
            if self._sock is None:
                self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._sock.settimeout(2.0)
                self._sock.connect(self._path)
            self._sock.sendall(b'{"op":"remote.held_buttons"}\n')
            while b"\n" not in self._buffer:
                data = self._sock.recv(4096)
                if not data:
                    raise OSError("control socket closed")
                self._buffer += data
            line, self._buffer = self._buffer.split(b"\n", 1)
            reply = json.loads(line.decode("utf-8"))
            if not reply.get("ok"):
                return None
            return set(reply.get("buttons", []))
        except (OSError, ValueError):
            if self._sock is not None:
                self._sock.close()
            self._sock = None
            self._buffer = b""
            return None


# The buttons a takeover helper (G10, Q5) reports: every remote button but tv, in the order
# its lines list them.
TAKEOVER_BUTTONS = ("back", "ok", "home", "right", "left", "down", "up", "menu", "power", "volume_mute",
                    "volume_up", "volume_down", "page_up", "page_down", "delete", "play_pause")


def takeover_report(word):
    """The report_line of a takeover helper: "<word> <held buttons>"."""
    return lambda held: word + " " + " ".join(b for b in TAKEOVER_BUTTONS if b in held)


def parse_args(argv):
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--private-copy")
    return parser.parse_args(argv)


def run(argv, report_line):
    """Runs one helper: report_line(held set) gives the line for the held buttons."""
    args = parse_args(argv)
    if args.private_copy:
        # Everything this helper runs is loaded by now.
        shutil.rmtree(args.private_copy, ignore_errors=True)
    link = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    link.settimeout(None)
    stop = threading.Event()

    def read_commands():
        buffered = b""
        while not stop.is_set():
            try:
                data = link.recv(256)
            except OSError:
                break
            if not data:
                break
            buffered += data
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                if line == b"stop":
                    stop.set()
                    return
        stop.set()

    threading.Thread(target=read_commands, daemon=True).start()
    source = KeySource()
    try:
        link.sendall(args.token.encode("utf-8") + b"\n")
        state = None  # "ready" or "waiting"
        last_line = None
        last_sent = 0.0
        while not stop.is_set():
            held = source.held()
            now = time.monotonic()
            lines = []
            if held is None:
                if state != "waiting" or now - last_sent >= HEARTBEAT_SECONDS * 2:
                    lines.append("waiting")
                    state = "waiting"
                    last_line = None
            else:
                if state != "ready":
                    lines.append("ready")
                    state = "ready"
                line = report_line(held)
                if line != last_line or now - last_sent >= HEARTBEAT_SECONDS:
                    lines.append(line)
                    last_line = line
            if lines:
                link.sendall("".join(l + "\n" for l in lines).encode("utf-8"))
                last_sent = now
            stop.wait(POLL_SECONDS)
    except OSError:
        pass
    finally:
        link.close()
    return 0
