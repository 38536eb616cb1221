"""G10 takeover helper of the remote component: reports "g10 <buttons>" with the G10's
held buttons (every button but tv). See keylink.py for the link.
"""

import sys

import keylink

BUTTONS = ("back", "ok", "home", "right", "left", "down", "up", "menu", "power", "volume_mute",
           "volume_up", "volume_down", "page_up", "page_down", "delete", "play_pause")


def report_line(held):
    return "g10 " + " ".join(b for b in BUTTONS if b in held)


if __name__ == "__main__":
    sys.exit(keylink.run(sys.argv[1:], report_line))
