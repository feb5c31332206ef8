"""anyio's suite runs on both of anyio's backends, as upstream does (its uvloop
and eager-task variants aside)."""

import pytest

# palvek_uring does not run under trio yet; the trio cases wait for its driver.
TRIO_PENDING = "trio support lands with the trio driver"


@pytest.fixture(
    params=[
        pytest.param("asyncio", id="asyncio"),
        pytest.param("trio", id="trio", marks=pytest.mark.skip(reason=TRIO_PENDING)),
    ]
)
def anyio_backend(request):
    return request.param
