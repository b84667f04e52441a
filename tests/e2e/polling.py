"""The one way the end-to-end cases wait for a state: asked again and again
until it holds or the time is up, for the programs they watch tell no one
when they get there."""

import time


def wait_until(predicate, seconds, pause=0.001):
    """Asks `predicate` every `pause` seconds until it holds or `seconds`
    have passed; answers whether it held."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True
