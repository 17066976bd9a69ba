"""Frames under asyncio: anext_frame and aframes take from the same queue as next_frame, a
cancelled wait ends at once and leaves the client usable, and a close ends the iteration."""
import asyncio
import select

import tavlex
from conftest import wait_until


def run(coroutine, seconds=20):
    return asyncio.run(asyncio.wait_for(coroutine, seconds))


def test_aframes_delivers_the_stream_in_order_from_the_same_queue(serve):
    server = serve("--rate", "500")
    with tavlex.Client(command_port=server.port) as client:
        first = client.next_frame(timeout=5)
        assert first is not None

        async def take():
            numbers = []
            async for frame in client.aframes(timeout=5):
                numbers.append(frame.frame_number)
                if len(numbers) == 50:
                    break
            return numbers

        numbers = run(take())
        assert len(numbers) == 50 and numbers == sorted(numbers) and numbers[0] > first.frame_number
        after = client.next_frame(timeout=5)
        assert after is not None and after.frame_number > numbers[-1]


def test_a_cancelled_wait_ends_and_the_client_goes_on(serve):
    server = serve("--rate", "500", "--paused")
    with tavlex.Client(command_port=server.port) as client:
        async def scenario():
            waiting = asyncio.ensure_future(client.anext_frame(timeout=None))
            await asyncio.sleep(0)  # let it start waiting on the descriptor
            assert not waiting.done()
            waiting.cancel()
            try:
                await waiting
            except asyncio.CancelledError:
                outcome = "cancelled"
            else:
                outcome = "returned"
            # Nothing of the cancelled wait is left on the loop: a new wait gets the frames.
            client.command("Resume", tries=5, timeout=0.5)
            frame = await client.anext_frame(timeout=5)
            return outcome, frame

        outcome, frame = run(scenario())
        assert outcome == "cancelled"
        assert frame is not None


def test_a_timeout_returns_none_and_a_close_ends_the_iteration(serve):
    server = serve("--rate", "500", "--paused")
    client = tavlex.Client(command_port=server.port)

    async def scenario():
        assert await client.anext_frame(timeout=0.05) is None
        loop = asyncio.get_running_loop()
        loop.call_soon(client.close)
        return [frame async for frame in client.aframes(timeout=None)]

    assert run(scenario()) == []
    assert client.closed


def test_several_tasks_waiting_on_one_client_are_all_served(serve):
    server = serve("--rate", "100")  # slow enough that every task waits for its frames
    with tavlex.Client(command_port=server.port) as client:
        async def one():
            return [(await client.anext_frame(timeout=None)).frame_number for _ in range(10)]

        async def three():
            return await asyncio.gather(one(), one(), one())

        results = run(three())
        numbers = [n for r in results for n in r]
        assert len(numbers) == 30 and len(set(numbers)) == 30, "each frame to one task"
        assert all(r == sorted(r) for r in results)


def test_the_descriptor_stays_readable_while_frames_wait(serve):
    # Tasks waiting on one client share its descriptor: a task that takes one frame of several
    # must leave it readable, or another task sleeps with frames in the queue.
    server = serve("--rate", "500", "--paused")
    with tavlex.Client(command_port=server.port, queue_size=4) as client:
        client.command("Resume", tries=5, timeout=0.5)
        assert wait_until(lambda: client.dropped_frames > 0, 10), "the queue fills"
        client.command("Pause", tries=5, timeout=0.5)

        def readable(fd):
            return bool(select.select([fd], [], [], 0)[0])

        fd = client._ready_fd()
        assert readable(fd), "frames queued before the descriptor was made count"
        for _ in range(3):
            client._clear_ready()
            assert client.next_frame(0) is not None
            assert readable(fd), "frames are left in the queue"
        for _ in range(10):  # the last frame, and one that was on its way at the pause
            if client.next_frame(0) is None:
                break
        client._clear_ready()
        assert not readable(fd), "nothing is left"
