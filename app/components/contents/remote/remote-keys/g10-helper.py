"""G10 takeover helper of the remote component: reports "g10 <buttons>" with the G10's
held buttons (every button but tv). See keylink.py for the link.
"""

import sys

import keylink

if __name__ == "__main__":
    sys.exit(keylink.run(sys.argv[1:], keylink.takeover_report("g10")))
