"""No silent failures: settings that contradict the server warn at connect, a callback's
exception reaches sys.unraisablehook once per type and callback, states print as words, and a
wrong argument to Client names itself."""
import os
import subprocess
import sys
import warnings

import pytest

import tavlex
from conftest import wait_until


@pytest.mark.parametrize("server_options, client_options, fix", [
    (["--unicast"], {}, "the server streams by unicast and this client listens for multicast: pass unicast=True"),
    ([], {"unicast": True}, "not by unicast: leave out unicast=True"),
    (["--data-port", "1620"], {}, "this client listens on 239.255.42.99:1511: pass data_port=1620"),
    (["--group", "239.255.42.77"], {}, 'pass group="239.255.42.77"'),
], ids=["unicast-server", "unicast-client", "data-port", "group"])
def test_settings_that_contradict_the_server_warn_with_the_fix(serve, server_options, client_options, fix):
    server = serve(*server_options)
    with pytest.warns(tavlex.ConnectionWarning, match=fix.replace("(", r"\(").replace(")", r"\)")) as caught:
        client = tavlex.Client(command_port=server.port, **client_options)
    client.close()
    assert len(caught) == 1
    assert caught[0].filename == __file__, "the warning points at the caller's line"


def test_matching_settings_do_not_warn_and_an_error_filter_leaves_no_client(serve):
    server = serve("--data-port", "1620")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tavlex.Client(command_port=server.port, data_port=1620).close()
        threads = len(os.listdir("/proc/self/task"))
        with pytest.raises(tavlex.ConnectionWarning):
            tavlex.Client(command_port=server.port)
        # The library looks the server's name up on a thread of its own that ends by itself.
        assert wait_until(lambda: len(os.listdir("/proc/self/task")) <= threads, 10), "the refused client is closed"


RAISES = r"""
import sys, threading, time, tavlex
calls = []
def hook(args):
    calls.append((args.exc_type.__name__, getattr(args.object, "__name__", repr(args.object))))
sys.unraisablehook = hook
client = tavlex.Client(command_port=int(sys.argv[1]))
seen = []
def on_frame(frame):
    seen.append(frame)
    raise (KeyError if len(seen) % 2 else ValueError)(len(seen))
client.on_frame(on_frame)
deadline = time.monotonic() + 10
while len(seen) < 20 and time.monotonic() < deadline:
    time.sleep(0.01)
client.on_frame(None)
print(sorted(calls), client.callback_errors >= 20)
client.close()
"""


def test_callback_exceptions_reach_the_unraisable_hook_once_per_type(serve):
    server = serve("--rate", "500")
    # A fresh interpreter: pytest configures logging (then the errors go to the logger) and
    # installs its own unraisable hook.
    run = subprocess.run([sys.executable, "-c", RAISES, str(server.port)], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "[('KeyError', 'on_frame'), ('ValueError', 'on_frame')] True", run.stdout


def test_an_unhandled_callback_exception_is_printed_with_its_traceback(serve):
    server = serve("--rate", "500")
    script = RAISES.replace("sys.unraisablehook = hook", "")
    run = subprocess.run([sys.executable, "-c", script, str(server.port)], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stderr.count("Traceback") == 2, run.stderr
    assert "in on_frame" in run.stderr and "KeyError: 1" in run.stderr and "ValueError: 2" in run.stderr


def test_states_print_as_the_library_names_them():
    assert str(tavlex.State.STREAMING) == "Streaming" == str(tavlex.State.Streaming)
    assert tavlex.State.SERVER_CHANGED is tavlex.State.ServerChanged
    assert [str(s) for s in tavlex.State] == ["Connected", "Streaming", "Silent", "Resumed", "ServerChanged",
                                              "Disconnected"]
    assert f"{tavlex.State.SILENT}|{tavlex.State.SILENT:>8}" == "Silent|  Silent"
    assert tavlex.State(1) == 1


@pytest.mark.parametrize("arguments, message", [
    ({"comand_port": 1510}, "Client: unexpected keyword argument 'comand_port' (did you mean 'command_port'?)"),
    ({"colour": 1}, "Client: unexpected keyword argument 'colour' (it takes host, local, unicast, command_port,"),
    ({"command_port": "1510"}, "Client: command_port must be int, not str"),
    ({"host": 127}, "Client: host must be str, not int"),
    ({"local": b"127.0.0.1"}, "Client: local must be str or None, not bytes"),
    ({"on_state": 3}, "Client: on_state must be a callable or None, not int"),
    ({"silence_time": "1"}, "Client: silence_time must be float (seconds) or None, not str"),
    ({"queue_size": 2.5}, "Client: queue_size must be int, not float"),
], ids=lambda v: v if isinstance(v, str) else "-".join(v))
def test_a_wrong_argument_to_client_names_itself_and_the_type(arguments, message):
    with pytest.raises(TypeError) as raised:
        tavlex.Client(**arguments)
    assert str(raised.value).startswith(message), str(raised.value)


def test_positional_arguments_are_checked_too():
    with pytest.raises(TypeError, match="Client: got multiple values for argument 'host'"):
        tavlex.Client("127.0.0.1", host="127.0.0.1")
    with pytest.raises(TypeError, match=r"Client: takes at most 9 arguments \(10 given\)"):
        tavlex.Client(*range(10))
