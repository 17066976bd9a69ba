"""Fixtures of the tavlex module's tests: simulated servers in this private network namespace,
and the frames the scene holds."""
import json
import os
import re
import selectors
import signal
import subprocess
import time

import pytest

SIM = os.environ.get("TAVLEX_SIM", "")
SCENE_FRAMES = os.environ.get("TAVLEX_SCENE_FRAMES", "")


def pytest_sessionstart(session):
    # The tests open sockets, join multicast groups and broadcast: only inside a namespace in
    # which loopback is the only interface (tests/netns-run).
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    others = [line for line in links.splitlines() if ": lo:" not in line]
    if others:
        pytest.exit("run these tests through tests/netns-run: interfaces besides loopback are present", 2)
    if not SIM or not SCENE_FRAMES:
        pytest.exit("TAVLEX_SIM and TAVLEX_SCENE_FRAMES must name tavlex-sim and scene_frames (ctest sets them)", 2)


def wait_until(condition, seconds, step=0.01):
    """Polls condition() until it is true or `seconds` passed; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Server:
    """One tavlex-sim process; ends by itself after 60 s should a test fail to stop it."""

    def __init__(self, args):
        self.args = list(args)
        self.proc = subprocess.Popen(
            [SIM, *([] if "--port" in self.args else ["--port", "0"]), "--seconds", "60", "--status-interval", "0",
             *self.args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = []
        self.port = None
        selector = selectors.DefaultSelector()
        selector.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + 10
        while self.port is None and time.monotonic() < deadline:
            if not selector.select(timeout=0.1):
                continue
            line = self.proc.stdout.readline()
            if not line:
                break
            self.output.append(line)
            match = re.search(r"command port [\d.]+:(\d+)", line)
            if match:
                self.port = int(match.group(1))
        selector.close()
        if self.port is None:
            self.stop()
            raise RuntimeError("tavlex-sim did not start: " + "".join(self.output))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        if self.proc.stdout:
            self.proc.stdout.close()


@pytest.fixture
def serve():
    """serve(*args) starts tavlex-sim with those options; every server stops after the test."""
    servers = []

    def start(*args):
        server = Server(args)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def scene_frames(numbers, *options):
    """The frames the scene holds at these frame numbers, as dicts (scene_frames)."""
    out = subprocess.run([SCENE_FRAMES, *options, *[str(n) for n in numbers]], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    return [json.loads(line) for line in out.splitlines()]


def scene_descriptions(*options):
    out = subprocess.run([SCENE_FRAMES, *options, "--descriptions"], capture_output=True, text=True, check=True,
                         timeout=30).stdout
    return json.loads(out)
