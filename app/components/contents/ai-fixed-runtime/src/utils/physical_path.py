"""Real paths of the assistant's folders, whatever link or junction leads to them."""

import os


def physical(path: str) -> str:
    return os.path.realpath(path)
