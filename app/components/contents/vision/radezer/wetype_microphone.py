"""Placeholder of the input-method microphone configuration helper; the vision component
replaces it."""

import sys

if __name__ == "__main__":
    sys.stderr.write("the input-method configuration helper is not part of this component build\n")
    sys.exit(1)
