"""Placeholder of the assistant's start module; the assistant component replaces it."""

import sys

if __name__ == "__main__":
    sys.stderr.write("the assistant is not part of this component build\n")
    sys.exit(1)
