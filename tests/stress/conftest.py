import faulthandler

import pytest


@pytest.fixture(autouse=True)
def watchdog():
    """A hang (a teardown that never ends) dumps every thread and ends the run."""
    faulthandler.dump_traceback_later(300, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
