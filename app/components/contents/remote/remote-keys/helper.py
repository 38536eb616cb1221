"""Enhanced-keys helper of the remote component.

Started elevated by the application with --port and --token. It connects back to the
application's loopback link, sends the token as its first line and then one status line at
least every two seconds until the application sends "stop". On a machine where the remote's
raw key reports cannot be read, it reports "waiting" and forwards no key.
"""

import argparse
import socket
import sys
import threading


def main(argv):
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    args = parser.parse_args(argv)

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
                if line.strip() == b"stop":
                    stop.set()
                    return
        stop.set()

    threading.Thread(target=read_commands, daemon=True).start()
    try:
        link.sendall(args.token.encode("ascii") + b"\n")
        while not stop.is_set():
            link.sendall(b"waiting\n")
            stop.wait(2.0)
    except OSError:
        pass
    finally:
        link.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
