"""A recording (`tavlex record FILE`) as NumPy arrays over the whole session. The frames are
decoded by the library's own decoder in the extension; this file only names what it returns."""
import os

from ._tavlex import _read_recording


class Recording:
    """The frames one server streamed in a recording, one row per decoded frame.

    server           dict: address, command_port, app, app_version, protocol_version, clock_frequency
    descriptions     tavlex.Descriptions the server sent, or None when the recording holds none
    frame_number     (n,) int32
    received         (n,) bool: False for a row that stands for a lost frame (NaN, not valid)
    time             (n,) float64, seconds since the first frame on the recording's clock
    start_time       the first frame's receive time, seconds since 1970
    timestamp        (n,) float64, the server's timestamp of each frame
    rigid_body_ids   (bodies,) int32: the described bodies, then any others in order of appearance
    rigid_bodies     (n, bodies) of RIGID_BODY_DTYPE; a body absent from a frame is NaN and not valid
    marker_ids       (markers,) int32, ascending
    markers          (n, markers, 3) float32 labeled marker positions by id; NaN where absent
    force_plate_ids  (plates,) int32
    force_plates     (n, plates, channels, subframes) float32; NaN where a plate has fewer
    undecodable      frames of the session that did not decode (left out of the rows)
    damage           where the file is cut or damaged (read with partial=True), or ""
    """

    def __init__(self, path, fields):
        self.path = path
        for name, value in fields.items():
            setattr(self, name, value)

    def __len__(self):
        return len(self.frame_number)

    def __repr__(self):
        return "<tavlex.Recording %s: %d frames, %d rigid bodies, %d markers, %d force plates>" % (
            self.path, len(self), len(self.rigid_body_ids), len(self.marker_ids), len(self.force_plate_ids))

    def body_names(self):
        """Rigid body id -> name, from the descriptions (empty without them)."""
        if self.descriptions is None:
            return {}
        return {body.id: body.name for body in self.descriptions.rigid_bodies}

    def to_pandas(self):
        """The rigid bodies as a pandas DataFrame, one row per frame and body: frame_number, time,
        body_id, body (its name, or None), x, y, z, qx, qy, qz, qw, error, valid."""
        try:
            import pandas
        except ImportError as error:
            raise ImportError("Recording.to_pandas needs pandas (Debian: apt install python3-pandas; "
                              "pip: pip install pandas)") from error
        import numpy as np
        n, bodies = self.rigid_bodies.shape
        table = self.rigid_bodies.reshape(-1)
        names = self.body_names()
        ids = np.tile(self.rigid_body_ids, n)
        return pandas.DataFrame({
            "frame_number": np.repeat(self.frame_number, bodies),
            "time": np.repeat(self.time, bodies),
            "body_id": ids,
            "body": pandas.Series([names.get(int(i)) for i in self.rigid_body_ids] * n, dtype="object"),
            "x": table["position"][:, 0], "y": table["position"][:, 1], "z": table["position"][:, 2],
            "qx": table["orientation"][:, 0], "qy": table["orientation"][:, 1],
            "qz": table["orientation"][:, 2], "qw": table["orientation"][:, 3],
            "error": table["error"],
            "valid": table["valid"],
        })


# A fixed ceiling, not a multiple of the file's size: an id that is in few frames costs little in
# the file but a whole column in the arrays, so real sessions whose marker ids change can be many
# times their file; what the ceiling guards is the machine's memory. 4 GiB holds hours of a
# 240 Hz session with a hundred markers and bodies.
DEFAULT_MAX_BYTES = 4 << 30


def read_recording(path, partial=False, max_bytes=DEFAULT_MAX_BYTES):
    """Reads a recording of `tavlex record` (a pcap file) into a tavlex.Recording. Raises
    tavlex.RecordingError naming the reason, and for a cut or damaged file the byte offset of the
    damage; partial=True reads the frames before it instead.

    Every rigid body, labeled marker and force plate id is a column as long as the recording, so
    the arrays grow with rows x distinct ids. Before they would take more than max_bytes (default
    4 GiB) it raises tavlex.RecordingError naming the section, its distinct ids, the rows and the
    byte offset reached, instead of allocating; pass a larger max_bytes to read such a file."""
    path = os.fspath(path)
    if max_bytes < 0:
        raise ValueError("read_recording: max_bytes must not be negative")
    return Recording(path, _read_recording(path, partial, max_bytes))
