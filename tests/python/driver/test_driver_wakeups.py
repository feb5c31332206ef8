"""How `read_file` callers are resumed: by the driver, at the end of the flush
that reaped their files, each in its own task and context, on both loops;
and what a resumed task may do there (close the driver, cancel a sibling,
raise KeyboardInterrupt) without stranding the others."""

import asyncio
import contextvars

import pytest

from descriptors import fd_links
from driver_support import content, current_task, gather, inside, quiesce, start, wait_for
from palvek_uring import UringDriver

WHO = contextvars.ContextVar("WHO")


def make_files(tmp_path, count):
    paths = []
    for i in range(count):
        path = tmp_path / f"f{i}"
        path.write_bytes(content(100 + i, seed=i))
        paths.append(path)
    return paths


@pytest.mark.parametrize("tasks", [1, 2, 64, 200])
def test_resumed_in_its_own_task_and_context(run, tmp_path, tasks):
    paths = make_files(tmp_path, tasks)

    async def body(driver):
        async def one(i):
            WHO.set(i)
            me = current_task()
            data = await driver.read_file(paths[i])
            assert current_task() is me
            return WHO.get(), data

        return await gather(*(one(i) for i in range(tasks)))

    assert run(body) == [(i, paths[i].read_bytes()) for i in range(tasks)]


@pytest.mark.parametrize("how", ["close", "aclose"])
@pytest.mark.parametrize("closer", [0, 7, 15])
def test_a_task_that_closes_the_driver_on_its_result(run_loop, tmp_path, how, closer):
    """Its siblings, reaped in the same flush or not, get their data or
    CancelledError; none is left waiting."""
    paths = make_files(tmp_path, 16)
    before = fd_links()

    async def main():
        driver = UringDriver()

        async def one(i):
            data = await driver.read_file(paths[i])
            if i == closer:
                if how == "close":
                    driver.close()
                else:
                    await driver.aclose()
            return data

        results = await wait_for(
            gather(*(one(i) for i in range(16)), return_exceptions=True), 10
        )
        assert driver.closed
        return results

    results = run_loop(main)
    assert results[closer] == paths[closer].read_bytes()
    for path, result in zip(paths, results):
        assert result == path.read_bytes() or isinstance(result, asyncio.CancelledError)
    assert fd_links() == before


@pytest.mark.parametrize("victim", [1, 2, 8])
def test_a_task_that_cancels_a_sibling_whose_file_is_reaped(run, tmp_path, victim):
    """The first task resumed cancels another whose data may already wait for
    it: that one ends with its data or CancelledError, and every slot comes
    back."""
    paths = make_files(tmp_path, 16)

    async def body(driver):
        tasks = []
        first = []

        async def one(i):
            data = await driver.read_file(paths[i])
            if not first:
                first.append(i)
                tasks[(i + victim) % len(tasks)].cancel()
            return data

        tasks.extend(start(one(i)) for i in range(16))
        results = await gather(*tasks, return_exceptions=True)
        await quiesce(driver)
        assert inside(driver).all_slots_free
        # The slots serve the next files as before.
        assert await driver.read_file(paths[0]) == paths[0].read_bytes()
        return first[0], results

    first, results = run(body)
    for i, (path, result) in enumerate(zip(paths, results)):
        if i == (first + victim) % 16:
            assert result == path.read_bytes() or isinstance(result, asyncio.CancelledError)
        else:
            assert result == path.read_bytes()


def test_keyboard_interrupt_from_a_resumed_task_leaves_the_others_to_the_next_run(
    loop_factory, tmp_path
):
    paths = make_files(tmp_path, 16)
    loop = loop_factory()
    try:
        driver = loop.run_until_complete(_make_driver())
        interrupted = []

        async def one(i):
            data = await driver.read_file(paths[i])
            if not interrupted:
                interrupted.append(i)
                raise KeyboardInterrupt
            return data

        tasks = [loop.create_task(one(i)) for i in range(16)]
        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(asyncio.gather(*tasks))
        rest = [task for i, task in enumerate(tasks) if i != interrupted[0]]
        results = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*rest), 10))
        assert results == [path.read_bytes() for i, path in enumerate(paths) if i != interrupted[0]]
        loop.run_until_complete(driver.aclose())
    finally:
        loop.close()


async def _make_driver():
    return UringDriver()
