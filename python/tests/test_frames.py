"""Frames through the module match the scene the simulated server streams, for several protocol
generations, by multicast and by unicast; the queue drops its oldest frames and counts them."""
import math

import numpy as np
import pytest

import tavlex
from conftest import scene_frames, wait_until


def version_at_least(protocol, major, minor):
    return tuple(protocol) >= (major, minor)


# (name, server options, client options, protocol)
GENERATIONS = [
    ("multicast-3.1", [], {}, (3, 1)),
    ("unicast-3.1", ["--unicast"], {"unicast": True}, (3, 1)),
    ("multicast-3.0", ["--protocol", "3.0"], {}, (3, 0)),
    ("multicast-2.9", ["--protocol", "2.9"], {}, (2, 9)),
    ("unicast-2.6", ["--unicast", "--protocol", "2.6"], {"unicast": True}, (2, 6)),
    ("multicast-2.5", ["--protocol", "2.5"], {}, (2, 5)),
    ("multicast-2.0", ["--protocol", "2.0"], {}, (2, 0)),
    ("multicast-1.0", ["--protocol", "1.0"], {}, (1, 0)),
    ("reference-scene-R", ["--reference-scene", "--rate", "240"], {}, (3, 1)),
    ("other-group-and-port-local-given", ["--group", "239.255.42.7", "--data-port", "1611"],
     {"group": "239.255.42.7", "data_port": 1611, "local": "127.0.0.1"}, (3, 1)),
]


def check_bodies(got, expected, protocol, what):
    assert got.dtype == tavlex.RIGID_BODY_DTYPE
    assert len(got) == len(expected), what
    if not expected:
        return
    np.testing.assert_array_equal(got["id"], [b["id"] for b in expected], err_msg=what)
    # Floats pass through bit for bit, so they are compared exactly as float32.
    np.testing.assert_array_equal(got["position"], np.array([b["position"] for b in expected], np.float32), what)
    np.testing.assert_array_equal(got["orientation"], np.array([b["orientation"] for b in expected], np.float32),
                                  what)
    np.testing.assert_array_equal(got["error"], np.array([b["error"] for b in expected], np.float32), what)
    flags_sent = version_at_least(protocol, 2, 6)
    np.testing.assert_array_equal(got["valid"], [bool(b["flags"] & 1) and flags_sent for b in expected], what)


def check_frame(frame, expected, protocol, server_options):
    assert frame.frame_number == expected["frameNumber"]
    if version_at_least(protocol, 2, 7):
        assert frame.timestamp == expected["timestamp"]
    else:  # a 32-bit float on the wire before 2.7
        assert frame.timestamp == float(np.float32(expected["timestamp"]))
    assert frame.timecode == tavlex.timecode_text(expected["timecode"], expected["timecodeSubframe"])
    assert frame.params == expected["params"]

    check_bodies(frame.rigid_bodies, expected["rigidBodies"], protocol, "rigid bodies")

    if version_at_least(protocol, 2, 1):
        assert sorted(frame.skeletons) == sorted(s["id"] for s in expected["skeletons"])
        for skeleton in expected["skeletons"]:
            check_bodies(frame.skeletons[skeleton["id"]], skeleton["bodies"], protocol, "skeleton bones")
    else:
        assert frame.skeletons == {}

    markers = frame.markers
    assert markers.dtype == tavlex.MARKER_DTYPE
    if version_at_least(protocol, 2, 3):
        want = expected["markers"]
        assert len(markers) == len(want)
        np.testing.assert_array_equal(markers["id"], [m["id"] for m in want])
        np.testing.assert_array_equal(markers["position"], np.array([m["position"] for m in want], np.float32))
        np.testing.assert_array_equal(markers["size"], np.array([m["size"] for m in want], np.float32))
        residual_sent = version_at_least(protocol, 3, 0)
        np.testing.assert_array_equal(markers["residual"],
                                      np.array([m["residual"] if residual_sent else 0 for m in want], np.float32))
        flags_sent = version_at_least(protocol, 2, 6)
        for field, bit in [("occluded", 0x01), ("point_cloud_solved", 0x02), ("model_solved", 0x04),
                           ("has_model", 0x08), ("unlabeled", 0x10), ("active", 0x20)]:
            np.testing.assert_array_equal(markers[field], [flags_sent and bool(m["flags"] & bit) for m in want],
                                          err_msg=field)
    else:
        assert len(markers) == 0

    assert frame.other_markers.shape == (len(expected["otherMarkers"]), 3)
    np.testing.assert_array_equal(frame.other_markers,
                                  np.array(expected["otherMarkers"], np.float32).reshape(-1, 3))
    assert sorted(frame.marker_sets) == sorted(expected["markerSets"])
    for name, points in expected["markerSets"].items():
        np.testing.assert_array_equal(frame.marker_sets[name], np.array(points, np.float32).reshape(-1, 3))

    for section, since, got in [("forcePlates", (2, 9), frame.force_plates), ("devices", (3, 0), frame.devices)]:
        if not version_at_least(protocol, *since):
            assert got == {}, section
            continue
        assert sorted(got) == sorted(d["id"] for d in expected[section]), section
        for device in expected[section]:
            np.testing.assert_array_equal(got[device["id"]], np.array(device["channels"], np.float32), section)

    if version_at_least(protocol, 3, 0):
        assert len(frame.host_timestamps) == 3 and frame.host_timestamps[0] > 0
    else:
        assert frame.host_timestamps == (0, 0, 0)
        assert frame.age is None


@pytest.mark.parametrize("name,server_options,client_options,protocol", GENERATIONS, ids=[g[0] for g in GENERATIONS])
def test_frames_match_the_scene(serve, name, server_options, client_options, protocol):
    server = serve(*server_options)
    with tavlex.Client(command_port=server.port, **client_options) as client:
        assert client.server["protocol_version"][:2] == protocol
        frames = []
        for frame in client.frames(timeout=5.0):
            frames.append(frame)
            if len(frames) == 5:
                break
    assert len(frames) == 5, "five frames within 5 s each"
    numbers = [f.frame_number for f in frames]
    assert numbers == sorted(numbers) and len(set(numbers)) == 5
    scene_options = [o for o in server_options if o == "--reference-scene"]
    if "--rate" in server_options:
        scene_options += ["--rate", server_options[server_options.index("--rate") + 1]]
    for frame, expected in zip(frames, scene_frames(numbers, *scene_options)):
        check_frame(frame, expected, protocol, server_options)
    # The arrays own their memory: the client is gone, the frames still read as they did.
    assert frames[0].rigid_bodies["id"].tolist() == [b["id"] for b in scene_frames(numbers[:1], *scene_options)[0]
                                                      ["rigidBodies"]]


def test_frames_carry_an_age_once_the_clock_is_estimated(serve):
    server = serve("--rate", "200")
    with tavlex.Client(command_port=server.port) as client:
        aged = None
        for frame in client.frames(timeout=5.0):
            if frame.age is not None:
                aged = frame
                break
            if frame.frame_number > 2000:
                break
    assert aged is not None, "an age within the first 2000 frames (the clock is estimated in about 250 ms)"
    assert math.isfinite(aged.age) and -1.0 < aged.age < 5.0, aged.age


def test_a_slow_consumer_loses_the_oldest_frames_and_they_are_counted(serve):
    server = serve("--rate", "500")
    with tavlex.Client(command_port=server.port, queue_size=8) as client:
        first = client.next_frame(timeout=5.0)
        assert first is not None
        # The consumer takes nothing while the stream goes on.
        assert wait_until(lambda: client.dropped_frames >= 40, 20), client.dropped_frames
        assert client.command("Pause", tries=5, timeout=0.5).kind == "ok"
        drained = []
        while len(drained) < 100:
            frame = client.next_frame(timeout=0.5)
            if frame is None:
                break
            drained.append(frame.frame_number)
        dropped = client.dropped_frames
    # A frame the server had on its way when it paused may still join the queue while it drains.
    assert 8 <= len(drained) <= 10, "a full queue is left: %s" % drained
    assert drained == list(range(drained[0], drained[0] + len(drained))), "the newest frames are kept, in order"
    assert drained[0] == first.frame_number + 1 + dropped, "every frame between was dropped and counted"


def test_next_frame_times_out_with_none_and_frames_ends(serve):
    server = serve("--paused")
    with tavlex.Client(command_port=server.port) as client:
        assert client.next_frame(timeout=0.2) is None
        assert list(client.frames(timeout=0.2)) == []
        assert client.dropped_frames == 0
