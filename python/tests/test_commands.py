"""Commands, descriptions, the server's description, connect failure reasons, discovery, and
the free helpers."""
import struct

import numpy as np
import pytest

import tavlex
from conftest import scene_descriptions


def test_a_command_returns_its_reply_read_as_the_tool_reads_it(serve):
    server = serve("--rate", "120")
    with tavlex.Client(command_port=server.port) as client:
        rate = client.command("FrameRate")
        assert (rate.kind, rate.value, rate.raw) == ("float", 120.0, struct.pack("<f", 120.0))
        assert client.command("SetFrameRate,250") == tavlex.Reply("ok", 0, b"\0\0\0\0")
        assert client.command("FrameRate", tries=1, timeout=0.5).value == 250.0
        # A non-zero integer is the server's refusal: an error, not a reply to read.
        with pytest.raises(tavlex.CommandError, match=r'command "SetFrameRate,abc": refused \((-?\d+)\)') as refused:
            client.command("SetFrameRate,abc")
        assert refused.value.reply.kind == "int" and refused.value.reply.value != 0
        assert refused.value.reply.raw == struct.pack("<i", refused.value.reply.value)
        with pytest.raises(tavlex.CommandError, match="does not recognize") as unknown:
            client.command("NoSuchCommand")
        assert unknown.value.reply is None
        with pytest.raises(ValueError):
            client.command("FrameRate", tries=0)


def test_a_command_without_reply_names_the_tries(serve):
    server = serve()
    with tavlex.Client(command_port=server.port) as client:
        server.stop()
        with pytest.raises(tavlex.CommandError, match="no reply .* after 2 tries of 50 ms"):
            client.command("FrameRate", tries=2, timeout=0.05)


@pytest.mark.parametrize("options", [[], ["--reference-scene"], ["--protocol", "2.5"]],
                         ids=["default", "reference-scene", "protocol-2.5"])
def test_descriptions_and_names_match_the_scene(serve, options):
    server = serve(*options)
    expected = scene_descriptions(*[o for o in options if o == "--reference-scene"])
    with tavlex.Client(command_port=server.port) as client:
        d = client.descriptions()
        names = client.body_names()
    assert [m.name for m in d.marker_sets] == [m["name"] for m in expected["markerSets"]]
    assert [m.marker_names for m in d.marker_sets] == [m["markerNames"] for m in expected["markerSets"]]
    # Rigid body names travel from 2.0 on, marker offsets from 3.0 on.
    assert [(b.id, b.name, b.parent_id) for b in d.rigid_bodies] == \
        [(b["id"], b["name"], b["parentId"]) for b in expected["rigidBodies"]]
    assert names == {b["id"]: b["name"] for b in expected["rigidBodies"]}
    for got, want in zip(d.rigid_bodies, expected["rigidBodies"]):
        assert got.offset == tuple(float(np.float32(v)) for v in want["offset"])
        markers = want["markerCount"] if "--protocol" not in options else 0
        assert got.marker_offsets.shape == (markers, 3)
        assert len(got.marker_labels) == markers
    assert [(s.id, s.name, [(b.id, b.name, b.parent_id) for b in s.rigid_bodies]) for s in d.skeletons] == \
        [(s["id"], s["name"], [(b["id"], b["name"], b["parentId"]) for b in s["bodies"]]) for s in expected["skeletons"]]
    if "--protocol" not in options:
        assert [(p.id, p.label, p.channel_names) for p in d.force_plates] == \
            [(p["id"], p["label"], p["channelNames"]) for p in expected["forcePlates"]]
        assert d.force_plates[0].matrix.shape == (12, 12) and d.force_plates[0].corners.shape == (4, 3)
        assert [(v.id, v.name, v.label, v.channel_names) for v in d.devices] == \
            [(v["id"], v["name"], v["label"], v["channelNames"]) for v in expected["devices"]]


def test_server_description(serve):
    server = serve("--unicast", "--protocol", "3.0", "--app-name", "Lab")
    with tavlex.Client(command_port=server.port, unicast=True) as client:
        s = client.server
    assert s["host_present"] and s["app"] == "Lab" and s["host_address"] == "127.0.0.1"
    assert s["protocol_version"][:2] == (3, 0) and s["clock_frequency"] == 10000000
    assert s["multicast"] is False


# (name, server options or None for no server, client options, words in the reason)
CONNECT_FAILURES = [
    ("no-server", None, {}, "no answer from the server"),
    ("other-key", ["--key", "0x1,0x2,0x3,0x4"], {}, "different validation key"),
    ("challenge-refused", ["--refuse-validation"], {}, "did not complete the challenge"),
    ("name-not-address", [], {"host": "localhost"}, "\"localhost\" is not an IPv4 address"),
    ("bad-port", [], {"data_port": 0}, "ports must be 1 to 65535"),
]


@pytest.mark.parametrize("name,server_options,client_options,reason", CONNECT_FAILURES,
                         ids=[c[0] for c in CONNECT_FAILURES])
def test_connect_failures_say_why(serve, name, server_options, client_options, reason):
    port = serve(*server_options).port if server_options is not None else 1599
    options = {"command_port": port, **client_options}
    with pytest.raises(tavlex.ConnectError) as failure:
        tavlex.Client(**options)
    text = str(failure.value)
    assert text.startswith("cannot connect to "), text
    assert reason in text, text
    assert isinstance(failure.value, tavlex.Error)


def test_discover_finds_the_server_on_loopback(serve):
    server = serve("--port", "1510")  # discovery asks on the default command port
    found = tavlex.discover(wait=0.5)
    mine = [s for s in found if s["command_port"] == server.port]
    assert mine, found
    assert mine[0]["host"] == "127.0.0.1" and mine[0]["app"] == "TavlexSim"


def test_quat_to_euler_is_vectorised_and_checks_its_input():
    half = np.sqrt(0.5)
    q = np.array([[0, 0, 0, 1], [0, half, 0, half], [half, 0, 0, half], [0, 0, half, half]], np.float32)
    angles = tavlex.quat_to_euler(q, "XYZr", degrees=True)
    assert angles.shape == (4, 3)
    np.testing.assert_allclose(angles, [[0, 0, 0], [0, 90, 0], [90, 0, 0], [0, 0, 90]], atol=1e-3)
    # Row by row and all at once agree, in any shape with 4 in the last axis.
    for order in ["XYZr", "YXZr", "ZYXs"]:
        rows = np.stack([tavlex.quat_to_euler(row, order) for row in q])
        np.testing.assert_array_equal(rows, tavlex.quat_to_euler(q, order))
        np.testing.assert_array_equal(tavlex.quat_to_euler(q.reshape(2, 2, 4), order), rows.reshape(2, 2, 3))
    with pytest.raises(ValueError, match="last axis"):
        tavlex.quat_to_euler(np.zeros((3, 3)))
    with pytest.raises(ValueError, match="unknown order"):
        tavlex.quat_to_euler(q, "XYZ")


def test_timecode_text_and_version():
    assert tavlex.timecode_text(0x01020304, 5) == "01:02:03:04.5"
    assert tavlex.version() == "3.0.0.0"
