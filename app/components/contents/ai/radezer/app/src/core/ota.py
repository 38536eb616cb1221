"""Update check of the assistant."""


def check_update(current: str) -> bool:
    return False
