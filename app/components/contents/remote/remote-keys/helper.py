"""Enhanced-keys helper of the remote component: the Xiaomi remotes' back and volume keys.

Reports "report <codes>" with the helper key codes held: 80 (volume up), 81 (volume down),
f1 (back). See keylink.py for the link.
"""

import os
import sys

# The interpreter runs isolated, without this folder on its path; appended after the
# standard library, the folder (a private copy of the checked files) shadows nothing.
sys.path.append(os.path.dirname(os.path.abspath(__file__)))

import keylink  # noqa: E402

CODES = {"volume_up": "80", "volume_down": "81", "back": "f1"}


def report_line(held):
    codes = sorted(CODES[b] for b in held if b in CODES)
    return "report " + " ".join(codes)


if __name__ == "__main__":
    sys.exit(keylink.run(sys.argv[1:], report_line))
