"""Frames for asyncio, from the same bounded queue as next_frame(): the event loop watches a
descriptor that the library thread makes readable when it queues a frame (or the client closes),
so nothing polls and a cancelled wait ends at once."""
import asyncio
import math
import os
import time


async def anext_frame(self, timeout=1.0):
    """The next frame, or None when none came within `timeout` seconds (None: without end) or the
    client is closed and its queue empty. Cancelling the awaiting task ends the wait at once."""
    frame = self.next_frame(0)
    if frame is not None or self.closed:
        return frame
    loop = asyncio.get_running_loop()
    forever = timeout is None or not math.isfinite(timeout)
    deadline = None if forever else time.monotonic() + max(0.0, timeout)
    # A descriptor of this wait's own (onto the same eventfd), so that several tasks may wait on
    # one client: each loop watches its own and every one is woken.
    fd = os.dup(self._ready_fd())
    try:
        return await _wait(self, loop, fd, forever, deadline)
    finally:
        os.close(fd)


async def _wait(self, loop, fd, forever, deadline):
    while True:
        ready = loop.create_future()

        def wake():
            if not ready.done():
                ready.set_result(None)

        loop.add_reader(fd, wake)
        try:
            # Taken after the reader is in place: a frame queued since then makes it readable.
            self._clear_ready()
            frame = self.next_frame(0)
            if frame is not None or self.closed:
                return frame
            remaining = None if forever else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return None
            try:
                await asyncio.wait_for(ready, remaining)
            except asyncio.TimeoutError:
                return self.next_frame(0)
        finally:
            loop.remove_reader(fd)


async def aframes(self, timeout=1.0):
    """`async for frame in client.aframes():` the frames as they come; ends when the client closes
    or no frame came for `timeout` seconds (None: without end)."""
    while True:
        frame = await anext_frame(self, timeout)
        if frame is None:
            return
        yield frame
