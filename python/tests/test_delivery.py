"""Frame delivery beside the iterator: the callback on the library thread, a callback that
raises, closing while frames flow, and Ctrl-C inside frames()."""
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import tavlex
from conftest import wait_until


def test_on_frame_delivers_on_a_library_thread_and_none_stops_it(serve):
    server = serve("--rate", "200")
    seen = []
    threads = set()

    def on_frame(frame):
        seen.append(frame)
        threads.add(threading.get_ident())

    with tavlex.Client(command_port=server.port) as client:
        client.on_frame(on_frame)
        assert wait_until(lambda: len(seen) >= 10, 10), len(seen)
        client.on_frame(None)
        stopped_at = len(seen)
        # While a callback is installed, frames are not queued as well.
        assert client.next_frame(timeout=2.0) is not None, "with no callback, frames are queued again"
        assert len(seen) <= stopped_at + 1, "at most a frame already being delivered"
        assert client.dropped_frames == 0
    assert threading.get_ident() not in threads
    numbers = [f.frame_number for f in seen]
    assert numbers == sorted(numbers)
    # Frames kept after the callback returned still hold their data.
    assert all(len(f.rigid_bodies) == 2 for f in seen)


def test_a_callback_that_raises_is_reported_once_and_delivery_goes_on(serve, caplog):
    server = serve("--rate", "200")
    calls = []

    def on_frame(frame):
        calls.append(frame.frame_number)
        raise ZeroDivisionError("bad frame %d" % frame.frame_number)

    with caplog.at_level(logging.ERROR, logger="tavlex"):
        with tavlex.Client(command_port=server.port) as client:
            client.on_frame(on_frame)
            assert wait_until(lambda: len(calls) >= 10, 10), len(calls)
            errors = client.callback_errors
    assert errors >= 10
    reports = [r for r in caplog.records if r.name == "tavlex" and "frame callback raised" in r.getMessage()]
    assert len(reports) == 1, [r.getMessage() for r in reports]
    assert "ZeroDivisionError" in reports[0].getMessage()


def test_close_ends_an_iteration_in_another_thread(serve):
    server = serve("--rate", "500")
    client = tavlex.Client(command_port=server.port)
    counted = []
    ended = threading.Event()

    def consume():
        for frame in client.frames(timeout=None):
            counted.append(frame.frame_number)
        ended.set()

    consumer = threading.Thread(target=consume)
    consumer.start()
    assert wait_until(lambda: len(counted) >= 20, 10)
    client.close()
    assert ended.wait(5), "the loop ends once the client is closed"
    consumer.join(5)
    assert client.closed
    with pytest.raises(tavlex.Error, match="closed"):
        client.command("FrameRate")


def test_close_while_the_callback_runs_returns_and_no_frame_follows(serve):
    server = serve("--rate", "1000")
    calls = []

    def slow(frame):
        calls.append(frame.frame_number)
        time.sleep(0.002)

    client = tavlex.Client(command_port=server.port)
    client.on_frame(slow)
    assert wait_until(lambda: len(calls) >= 20, 10)
    client.close()
    after = len(calls)
    # A negative check needs a span of time: at 1 kHz a hundred frames would come in it.
    time.sleep(0.1)
    assert len(calls) == after
    client.close()  # a second close does nothing


def test_close_from_the_callback_is_refused(serve):
    server = serve("--rate", "200")
    outcome = []

    with tavlex.Client(command_port=server.port) as client:
        def on_frame(frame):
            if not outcome:
                try:
                    client.close()
                    outcome.append("closed")
                except tavlex.Error as e:
                    outcome.append(str(e))

        client.on_frame(on_frame)
        assert wait_until(lambda: outcome, 10)
        assert not client.closed
    assert "not from the frame callback" in outcome[0]


CONSUMER = r"""
import sys, tavlex
client = tavlex.Client(command_port=int(sys.argv[1]))
try:
    print("ready", flush=True)
    first = True
    for frame in client.frames(timeout=None):
        if first:
            print("in the loop", flush=True)
            first = False
except KeyboardInterrupt:
    print("interrupted", flush=True)
    client.close()
    sys.exit(0)
sys.exit(3)
"""


@pytest.mark.parametrize("server_options", [["--rate", "1000"], ["--paused"]], ids=["streaming", "no-frames"])
def test_ctrl_c_inside_frames_raises_keyboard_interrupt_promptly(serve, server_options):
    server = serve(*server_options)
    proc = subprocess.Popen([sys.executable, "-c", CONSUMER, str(server.port)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert proc.stdout.readline().strip() == "ready"
        if "--paused" in server_options:
            # Nothing marks the start of the wait; a signal that came earlier passes as well, so
            # this pause only puts it well inside the wait.
            time.sleep(0.3)
        else:
            assert proc.stdout.readline().strip() == "in the loop"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=5)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert "interrupted" in out


LEFT_OPEN = r"""
import builtins, sys, threading, tavlex
mode = sys.argv[2]
client = tavlex.Client(command_port=int(sys.argv[1]), on_state=(lambda state, reason: None))
builtins.kept_until_the_end = client  # among the last objects the interpreter lets go
seen = threading.Event()
if mode == "callback":
    client.on_frame(lambda frame: seen.set())
    seen.wait(5)
elif mode.startswith("daemon"):
    # A daemon thread still calling into the module while the interpreter finalizes.
    import numpy
    quaternions = numpy.tile(numpy.array([0, 0, 0, 1], dtype=numpy.float32), (200000, 1))
    def keep_calling():
        for _ in range(10 ** 8):
            if mode == "daemon next_frame":
                client.next_frame(timeout=0.01)
            elif mode == "daemon quat_to_euler":
                tavlex.quat_to_euler(quaternions)
            else:
                try:
                    client.statistics()
                except tavlex.Error:
                    pass
            seen.set()
    threading.Thread(target=keep_calling, daemon=True).start()
    seen.wait(5)
else:
    client.next_frame(timeout=5)
print("leaving", flush=True)
"""


@pytest.mark.parametrize("mode", ["callback", "queue", "daemon next_frame", "daemon statistics",
                                  "daemon quat_to_euler"])
def test_an_interpreter_that_exits_with_an_open_client_ends_cleanly(serve, mode):
    # The client is neither closed nor collected before exit, while frames keep coming.
    server = serve("--rate", "1000")
    run = subprocess.run([sys.executable, "-c", LEFT_OPEN, str(server.port), mode], capture_output=True, text=True,
                         timeout=20)
    assert run.returncode == 0, run.stderr
    assert "leaving" in run.stdout


def test_command_exchanges_from_another_thread_are_refused(serve):
    server = serve()
    with tavlex.Client(command_port=server.port) as client:
        errors = []

        def other():
            for call in (lambda: client.command("FrameRate"), client.descriptions):
                try:
                    call()
                except tavlex.Error as e:
                    errors.append(str(e))

        thread = threading.Thread(target=other)
        thread.start()
        thread.join(10)
        assert len(errors) == 2 and all("thread that made the client" in e for e in errors), errors
        assert client.command("FrameRate").kind == "float", "its own thread still may"
