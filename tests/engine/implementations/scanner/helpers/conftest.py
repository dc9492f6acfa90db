import threading

import pytest


@pytest.fixture
def run_threads():
    """Run `work` on `count` threads at once and wait for all of them."""

    def run(work, count=4):
        threads = [threading.Thread(target=work) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    return run
