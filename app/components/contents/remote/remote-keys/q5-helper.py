"""Q5 takeover helper of the remote component: reports "q5 <buttons>" with the Q5's held
buttons (every button but tv). See keylink.py for the link.
"""

import os
import sys

# The interpreter runs isolated, without this folder on its path; appended after the
# standard library, the folder (a private copy of the checked files) shadows nothing.
sys.path.append(os.path.dirname(os.path.abspath(__file__)))

import keylink  # noqa: E402

if __name__ == "__main__":
    sys.exit(keylink.run(sys.argv[1:], keylink.takeover_report("q5")))
