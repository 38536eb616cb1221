"""Update check of the assistant."""


def check_update(current: str) -> bool:
    # The runtime is updated by the host application, never from here.
    return False
