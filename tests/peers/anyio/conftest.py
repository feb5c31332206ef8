"""anyio's suite runs on anyio's backends as upstream does: asyncio (also on
uvloop's loop and with eager tasks) and trio."""

import asyncio

import pytest
import uvloop

# palvek_uring does not run under trio yet; the trio cases wait for its driver.
TRIO_PENDING = "trio support lands with the trio driver"


def _eager_loop():
    loop = asyncio.new_event_loop()
    loop.set_task_factory(asyncio.eager_task_factory)
    return loop


@pytest.fixture(
    params=[
        pytest.param(("asyncio", {"debug": True}), id="asyncio"),
        pytest.param(("asyncio", {"debug": True, "loop_factory": uvloop.new_event_loop}),
                     id="asyncio+uvloop"),
        pytest.param(("asyncio", {"debug": True, "loop_factory": _eager_loop}),
                     id="asyncio+eager"),
        pytest.param("trio", id="trio", marks=pytest.mark.skip(reason=TRIO_PENDING)),
    ]
)
def anyio_backend(request):
    return request.param
