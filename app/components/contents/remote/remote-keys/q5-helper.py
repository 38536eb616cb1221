"""Q5 takeover helper of the remote component: reports "q5 <buttons>" with the Q5's held
buttons (every button but tv). See keylink.py for the link.
"""

import sys

import keylink

if __name__ == "__main__":
    sys.exit(keylink.run(sys.argv[1:], keylink.takeover_report("q5")))
