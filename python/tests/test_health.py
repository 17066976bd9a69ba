"""Connection health through the module: the state function hears the connect, the stream, a
silence and its end, and the disconnect; statistics() reports the library's figures."""
import logging

import tavlex
from conftest import wait_until


def kinds(states):
    return [state for state, _ in states]


def test_the_state_function_follows_the_connection(serve):
    server = serve("--rate", "200")
    states = []
    client = tavlex.Client(command_port=server.port, on_state=lambda state, reason: states.append((state, reason)),
                           silence_time=0.2)
    try:
        assert wait_until(lambda: tavlex.State.STREAMING in kinds(states), 10), states
        client.command("Pause", tries=5, timeout=0.5)
        assert wait_until(lambda: tavlex.State.SILENT in kinds(states), 10), states
        client.command("Resume", tries=5, timeout=0.5)
        assert wait_until(lambda: tavlex.State.RESUMED in kinds(states), 10), states
    finally:
        client.close()
    assert kinds(states)[0] == tavlex.State.CONNECTED
    assert kinds(states)[-1] == tavlex.State.DISCONNECTED
    assert all(isinstance(state, tavlex.State) and isinstance(reason, str) for state, reason in states)


def test_statistics_count_what_was_delivered(serve):
    server = serve("--rate", "200")
    with tavlex.Client(command_port=server.port) as client:
        frames = [f for _, f in zip(range(20), client.frames(timeout=5.0))]
        client.command("Pause", tries=5, timeout=0.5)
        while client.next_frame(timeout=0.5) is not None:
            pass
        stats = client.statistics()
    assert stats["state"] in (tavlex.State.STREAMING, tavlex.State.SILENT)
    assert stats["frames_delivered"] >= len(frames)
    assert stats["last_frame_number"] >= frames[-1].frame_number
    assert stats["data_channel_open"] is True


def test_a_state_function_that_raises_is_reported_once(serve, caplog):
    server = serve("--rate", "200")
    calls = []

    def on_state(state, reason):
        calls.append(state)
        raise RuntimeError("state %s" % state)

    with caplog.at_level(logging.ERROR, logger="tavlex"):
        client = tavlex.Client(command_port=server.port, on_state=on_state)
        assert wait_until(lambda: len(calls) >= 2, 10), calls
        client.close()
    reports = [r for r in caplog.records if "state callback raised" in r.getMessage()]
    assert len(reports) == 1
    assert client.callback_errors == len(calls)


def test_statistics_hold_the_figures_the_library_reads_by_key(serve):
    server = serve("--rate", "500", "--drop", "0.2")
    with tavlex.Client(command_port=server.port) as client:
        numbers = [f.frame_number for _, f in zip(range(100), client.frames(timeout=5.0))]
        stats = client.statistics()
    steps = [b - a for a, b in zip(numbers, numbers[1:])]
    assert stats["largest_gap"] >= max(steps) - 1 >= 1, (stats["largest_gap"], max(steps))
    assert stats["refused_total"] == sum(v for k, v in stats.items() if k.startswith("refused_") and k != "refused_total")
    for name in ("late_frames", "server_restarts", "suppressed_log_lines"):
        assert isinstance(stats[name], int) and stats[name] >= 0, name
