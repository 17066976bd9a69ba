"""How a client ends and what it survives: its last reference dropped inside its own callback, a
callback that refers to its client, close() from several threads at once, Ctrl-C during the
connect, frames still queued at close, and names that are not UTF-8."""
import gc
import os
import subprocess
import sys

import tavlex
from conftest import wait_until


def threads():
    return len(os.listdir("/proc/self/task"))


def test_the_last_reference_dropped_inside_the_callback_stops_the_client(serve):
    server = serve("--rate", "500")
    before = threads()
    holder = [tavlex.Client(command_port=server.port)]
    calls = []

    def on_frame(frame):
        calls.append(frame.frame_number)
        if len(calls) == 3:
            holder.clear()  # the last reference: the client goes on this library thread

    holder[0].on_frame(on_frame)
    assert wait_until(lambda: len(calls) >= 3, 10), calls
    # The engine is stopped on a thread of its own: every thread of the client ends, and no
    # frame reaches the callback after the client went.
    assert wait_until(lambda: threads() <= before, 10), (threads(), before)
    assert len(calls) == 3, calls


def test_a_client_whose_callback_refers_to_it_is_collected(serve):
    server = serve("--rate", "500")
    before = threads()
    calls = []
    for _ in range(3):
        client = tavlex.Client(command_port=server.port)
        client.on_frame(lambda frame, client=client: calls.append(client.queue_size))  # client -> callback -> client
        client.on_state(lambda state, reason, client=client: None)
    assert wait_until(lambda: len(calls) >= 3, 10)
    del client
    gc.collect()
    # Collected, hence closed: every thread of the three clients ends.
    assert wait_until(lambda: threads() <= before, 10), (threads(), before)


RACES = r"""
import sys, threading, tavlex
port, rounds = int(sys.argv[1]), int(sys.argv[2])
for case in ("close", "statistics", "server"):
    for _ in range(rounds):
        client = tavlex.Client(command_port=port)
        go = threading.Event()
        outcomes = []
        def other():
            go.wait(5)
            for _ in range(20000):   # busy, so that it takes the GIL whenever close() lets it go
                try:
                    if case == "close":
                        client.close()
                        return
                    elif case == "statistics":
                        client.statistics()
                    else:
                        client.server
                except tavlex.Error as error:
                    outcomes.append(str(error))
                    return
        others = [threading.Thread(target=other) for _ in range(3)]
        for thread in others:
            thread.start()
        go.set()
        client.close()
        for thread in others:
            thread.join(10)
        assert all(o.endswith(": the client is closed") for o in outcomes), outcomes
        assert client.closed
print("done", flush=True)
"""


def test_close_at_the_same_time_as_another_close_or_a_call_is_safe(serve):
    server = serve("--rate", "200")
    run = subprocess.run([sys.executable, "-c", RACES, str(server.port), "15"], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    assert "done" in run.stdout


INTERRUPTED_CONNECT = r"""
import os, signal, sys, threading, tavlex
threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    tavlex.Client(command_port=int(sys.argv[1]))
    print("connected")
except KeyboardInterrupt:
    print("interrupted", flush=True)
except tavlex.ConnectError as error:
    print("connect error:", error)
"""


def test_ctrl_c_during_the_connect_raises_keyboard_interrupt(serve):
    # A server that answers nothing: the connect would try for more than a second.
    server = serve("--silent")
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_CONNECT, str(server.port)], capture_output=True,
                         text=True, timeout=30)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "interrupted", (run.stdout, run.stderr[-2000:])
    assert "Exception ignored" not in run.stderr


def test_frames_queued_before_close_are_returned_before_none(serve):
    server = serve("--rate", "500")
    client = tavlex.Client(command_port=server.port, queue_size=8)
    # A drop says the queue was full: eight frames wait in it.
    assert wait_until(lambda: client.dropped_frames > 0, 10)
    client.close()
    left = []
    for _ in range(20):
        frame = client.next_frame(timeout=0)
        if frame is None:
            break
        left.append(frame.frame_number)
    assert len(left) == 8, left
    assert left == sorted(left)
    assert client.next_frame(timeout=0) is None
    assert list(client.frames(timeout=0)) == []


def test_names_that_are_not_utf8_come_through_and_lose_no_frame(serve):
    stem = os.fsdecode(b"Set\xff\xfe")  # these bytes as the server's name stem
    server = serve("--rate", "200", "--marker-set-name", stem)
    with tavlex.Client(command_port=server.port) as client:
        names = [s.name for s in client.descriptions().marker_sets]
        assert [n.encode("utf-8", "surrogateescape") for n in names] == [b"Set\xff\xfe1"]
        first = client.next_frame(timeout=5)
        assert first is not None and list(first.marker_sets) == names
        count = 0
        for frame in client.frames(timeout=5):
            assert list(frame.marker_sets) == names
            count += 1
            if count == 20:
                break
        assert count == 20
