"""Frames of the Tavlex motion-capture stream as NumPy arrays: live from a server (tavlex.Client)
or from a recording (tavlex.read_recording)."""
from ._tavlex import (  # noqa: F401
    MARKER_DTYPE,
    RIGID_BODY_DTYPE,
    Client,
    CommandError,
    ConnectError,
    ConnectionWarning,
    Descriptions,
    DeviceDescription,
    Error,
    ForcePlateDescription,
    Frame,
    FrameIterator,
    MarkerSetDescription,
    RecordingError,
    Reply,
    RigidBodyDescription,
    SkeletonDescription,
    State,
    discover,
    quat_to_euler,
    timecode_text,
    version,
)
from ._asyncio import aframes as _aframes, anext_frame as _anext_frame
from ._recording import Recording, read_recording  # noqa: F401

for _cls in (Client, Frame, FrameIterator, Error, ConnectError, CommandError, RecordingError, ConnectionWarning):
    _cls.__module__ = __name__
Client.anext_frame = _anext_frame
Client.aframes = _aframes
del _cls, _aframes, _anext_frame
