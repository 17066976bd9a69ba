"""Recordings as arrays: what read_recording makes of a `tavlex record` file is what frames()
delivered live from the same stream, gaps included; to_pandas; files it cannot read."""
import os
import subprocess
import sys

import numpy as np
import pytest

import tavlex

TOOL = os.environ.get("TAVLEX_TOOL", "")


@pytest.fixture
def recorded(serve, tmp_path):
    """A recording of a lossy 240 Hz stream, and the frames a live client got from it meanwhile."""
    if not TOOL:
        pytest.skip("TAVLEX_TOOL names no tavlex tool")
    server = serve("--rate", "240", "--drop", "0.05")
    path = tmp_path / "session.pcap"
    live = {}
    with tavlex.Client(command_port=server.port, queue_size=4096) as client:
        recorder = subprocess.Popen([TOOL, "record", "--command-port", str(server.port), "--seconds", "1.5",
                                     str(path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            for frame in client.frames(timeout=5):
                live[frame.frame_number] = frame
                if recorder.poll() is not None or len(live) > 5000:
                    break
            output = recorder.communicate(timeout=20)[0]
        finally:
            if recorder.poll() is None:
                recorder.kill()
                recorder.communicate()
    assert recorder.returncode == 0, output
    return tavlex.read_recording(path), live


def test_a_recording_reads_as_the_live_frames_with_gaps_as_nan(recorded):
    recording, live = recorded
    numbers = recording.frame_number
    assert len(recording) == len(numbers) == len(recording.time) == recording.rigid_bodies.shape[0]
    assert recording.undecodable == 0 and recording.damage == ""
    assert recording.server["app"] == "TavlexSim" and recording.server["protocol_version"][:2] == (3, 1)
    # One row per frame number: the lost ones are rows that say so.
    assert np.all(np.diff(numbers) == 1)
    lost = numbers[~recording.received]
    assert len(lost) > 0, "a 5 % loss leaves gaps"
    assert not set(lost.tolist()) & set(live), "what the server dropped no one got"
    assert np.all(np.isnan(recording.rigid_bodies["position"][~recording.received]))
    assert not recording.rigid_bodies["valid"][~recording.received].any()
    assert np.all(np.isnan(recording.time[~recording.received]))
    assert np.all(np.diff(recording.time[recording.received]) > 0)

    names = recording.body_names()
    assert sorted(names) == sorted(recording.rigid_body_ids.tolist()) and all(names.values())
    both = [n for n in numbers[recording.received].tolist() if n in live]
    assert len(both) > 200, len(both)
    row_of = {n: i for i, n in enumerate(numbers.tolist())}
    for number in both:
        frame, row = live[number], row_of[number]
        bodies = recording.rigid_bodies[row]
        by_id = {b["id"]: b for b in frame.rigid_bodies}
        assert sorted(by_id) == sorted(recording.rigid_body_ids.tolist())
        for body in bodies:
            got = by_id[body["id"]]
            np.testing.assert_allclose(body["position"], got["position"], rtol=1e-6)
            np.testing.assert_allclose(body["orientation"], got["orientation"], rtol=1e-6)
            assert body["valid"] == got["valid"] and body["error"] == pytest.approx(got["error"])
        markers = {m["id"]: m["position"] for m in frame.markers}
        assert sorted(markers) == recording.marker_ids.tolist()
        for column, marker_id in enumerate(recording.marker_ids):
            np.testing.assert_allclose(recording.markers[row, column], markers[marker_id], rtol=1e-6)
        for column, plate_id in enumerate(recording.force_plate_ids):
            plate = frame.force_plates[plate_id]
            np.testing.assert_array_equal(recording.force_plates[row, column, :plate.shape[0], :plate.shape[1]], plate)


def test_to_pandas_has_a_row_per_frame_and_body(recorded):
    recording = recorded[0]
    table = recording.to_pandas()
    bodies = len(recording.rigid_body_ids)
    assert len(table) == len(recording) * bodies
    assert list(table.columns) == ["frame_number", "time", "body_id", "body", "x", "y", "z", "qx", "qy", "qz", "qw",
                                   "error", "valid"]
    first = recording.rigid_body_ids[0]
    rows = table[table.body_id == first]
    np.testing.assert_array_equal(rows.frame_number.to_numpy(), recording.frame_number)
    np.testing.assert_array_equal(rows[["x", "y", "z"]].to_numpy(), recording.rigid_bodies["position"][:, 0])
    assert set(rows.body) == {recording.body_names()[int(first)]}


NO_PANDAS = r"""
import sys
sys.modules["pandas"] = None  # as if it were not installed
import tavlex
try:
    tavlex.read_recording(sys.argv[1]).to_pandas()
except ImportError as error:
    print(error)
"""


def test_to_pandas_without_pandas_says_how_to_install_it(recorded, tmp_path):
    run = subprocess.run([sys.executable, "-c", NO_PANDAS, recorded[0].path], capture_output=True, text=True,
                         timeout=60)
    assert "needs pandas" in run.stdout and "python3-pandas" in run.stdout, (run.stdout, run.stderr)


@pytest.mark.parametrize("content, reason", [
    (b"", "empty file"),
    (b"not a capture at all, just some text\n" * 4, "not a capture file"),
], ids=["empty", "text"])
def test_a_file_that_is_no_recording_raises_with_the_path_and_the_reason(tmp_path, content, reason):
    path = tmp_path / "bad.pcap"
    path.write_bytes(content)
    with pytest.raises(tavlex.RecordingError, match=reason) as raised:
        tavlex.read_recording(path)
    assert str(path) in str(raised.value)
    with pytest.raises(tavlex.RecordingError, match="cannot open"):
        tavlex.read_recording(tmp_path / "missing.pcap")


def test_a_cut_recording_names_the_byte_offset_and_partial_reads_what_is_whole(recorded, tmp_path):
    recording = recorded[0]
    whole = open(recording.path, "rb").read()
    cut = tmp_path / "cut.pcap"
    cut.write_bytes(whole[:-7])  # a recorder killed inside its last record
    with pytest.raises(tavlex.RecordingError, match=r"byte offset (\d+)") as raised:
        tavlex.read_recording(cut)
    offset = int(__import__("re").search(r"byte offset (\d+)", str(raised.value)).group(1))
    assert 0 < offset < len(whole) - 7 and str(cut) in str(raised.value)
    assert "partial=True" in str(raised.value)
    partial = tavlex.read_recording(cut, partial=True)
    assert "byte offset %d" % offset in partial.damage
    received = partial.frame_number[partial.received]
    assert received.tolist() == recording.frame_number[recording.received][:len(received)].tolist()
    assert len(received) >= recording.received.sum() - 1


CHURN = os.environ.get("TAVLEX_CHURN_RECORDING", "")


@pytest.fixture
def churned(serve, tmp_path):
    """churned(section, frames): a recording whose frames hold one marker, body or plate each, with a new
    id in every frame, made from a short recording of a scene without bodies or markers."""
    if not TOOL or not CHURN:
        pytest.skip("TAVLEX_TOOL or TAVLEX_CHURN_RECORDING names no program")
    server = serve("--rate", "240", "--rigid-bodies", "0", "--skeletons", "0", "--labeled-markers", "0",
                   "--force-plates", "0", "--devices", "0")
    short = tmp_path / "short.pcap"
    run = subprocess.run([TOOL, "record", "--command-port", str(server.port), "--frames", "3", str(short)],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stdout + run.stderr

    def make(section, frames):
        path = tmp_path / ("%s-%d.pcap" % (section, frames))
        subprocess.run([CHURN, section, str(short), str(path), str(frames)], check=True, timeout=30)
        return path
    return make


@pytest.mark.parametrize("section, name, item_bytes, field", [
    ("markers", "labeled markers", 12, "marker_ids"),
    ("bodies", "rigid bodies", 40, "rigid_body_ids"),
    ("plates", "force plates", 4, "force_plate_ids"),
])
def test_ids_that_keep_changing_past_max_bytes_raise_before_the_arrays_are_made(churned, section, name, item_bytes,
                                                                                 field):
    frames = 300
    path = churned(section, frames)
    # Under the default ceiling the file reads whole: a column per id, as long as the recording.
    whole = tavlex.read_recording(path)
    assert len(whole) == frames and getattr(whole, field).tolist() == list(range(1, frames + 1))
    assert tavlex.read_recording(path, max_bytes=frames * (21 + frames * item_bytes)).frame_number.tolist() == \
        whole.frame_number.tolist()
    # A row is 21 bytes of frame number, received, time and timestamp, and a column per id.
    limit = 100_000
    ids = next(k for k in range(1, frames + 1) if frames * (21 + k * item_bytes) > limit)
    with pytest.raises(tavlex.RecordingError) as raised:
        tavlex.read_recording(path, max_bytes=limit)
    text = str(raised.value)
    assert text.startswith(str(path) + ": " + name + ": %d distinct ids over %d rows" % (ids, frames)), text
    assert "max_bytes=%d" % limit in text
    # It stopped just past the frame that brought the id too many: every frame's record is as long.
    record = os.path.getsize(path) - os.path.getsize(churned(section, frames - 1))
    assert "(at byte offset %d)" % (os.path.getsize(path) - (frames - ids) * record) in text


def test_a_recording_without_ids_past_max_bytes_names_its_rows_alone(churned, tmp_path):
    # The fixture's short recording of a scene without markers, bodies or plates: only the arrays
    # of a value per row are counted.
    path = tmp_path / "short.pcap"
    frames = len(tavlex.read_recording(path))
    assert frames > 0
    with pytest.raises(tavlex.RecordingError) as raised:
        tavlex.read_recording(path, max_bytes=1)
    assert str(raised.value).startswith(
        str(path) + ": %d rows would make arrays of %d bytes, more than max_bytes=1" % (frames, frames * 21)), \
        str(raised.value)
