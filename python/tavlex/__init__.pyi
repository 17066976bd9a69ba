"""Frames of the Tavlex motion-capture stream as NumPy arrays."""
import enum
from dataclasses import dataclass
from types import TracebackType
from typing import Any, AsyncIterator, Callable, Dict, Iterator, List, Optional, Tuple, Type, Union
import os

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float32]

# Fields: id (int32), position (3 x float32), orientation (4 x float32: qx, qy, qz, qw),
# error (float32), valid (bool).
RIGID_BODY_DTYPE: np.dtype[Any]
# Fields: id (int32), position (3 x float32), size, residual (float32), occluded,
# point_cloud_solved, model_solved, has_model, unlabeled, active (bool).
MARKER_DTYPE: np.dtype[Any]

class State(enum.IntEnum):
    CONNECTED = 0
    STREAMING = 1
    SILENT = 2
    RESUMED = 3
    SERVER_CHANGED = 4
    DISCONNECTED = 5
    # The library's names of the same members; str(state) gives them.
    Connected = 0
    Streaming = 1
    Silent = 2
    Resumed = 3
    ServerChanged = 4
    Disconnected = 5

class Error(Exception): ...
class ConnectError(Error): ...
class CommandError(Error):
    # The server's answer when it refused the command (kind "int"); None when no answer came.
    reply: Optional[Reply]
class RecordingError(Error): ...
class ConnectionWarning(UserWarning): ...

@dataclass(frozen=True)
class Reply:
    kind: str  # "ok", "float", "text", "bytes"; "int" for a refusal (CommandError.reply)
    value: Any
    raw: bytes

class Frame:
    """One frame; its arrays own their memory and stay valid as long as you keep them."""
    @property
    def frame_number(self) -> int: ...
    @property
    def timestamp(self) -> float: ...
    @property
    def timecode(self) -> str: ...
    @property
    def timecode_word(self) -> int: ...
    @property
    def timecode_subframe(self) -> int: ...
    @property
    def host_timestamps(self) -> Tuple[int, int, int]: ...
    @property
    def age(self) -> Optional[float]: ...
    @property
    def params(self) -> int: ...
    @property
    def rigid_bodies(self) -> npt.NDArray[np.void]: ...
    @property
    def markers(self) -> npt.NDArray[np.void]: ...
    @property
    def other_markers(self) -> FloatArray: ...
    @property
    def marker_sets(self) -> Dict[str, FloatArray]: ...
    @property
    def skeletons(self) -> Dict[int, npt.NDArray[np.void]]: ...
    @property
    def force_plates(self) -> Dict[int, FloatArray]: ...
    @property
    def devices(self) -> Dict[int, FloatArray]: ...

@dataclass
class MarkerSetDescription:
    name: str
    marker_names: List[str]

@dataclass
class RigidBodyDescription:
    name: str
    id: int
    parent_id: int
    offset: Tuple[float, float, float]
    marker_offsets: FloatArray
    marker_labels: List[int]

@dataclass
class SkeletonDescription:
    name: str
    id: int
    rigid_bodies: List[RigidBodyDescription]

@dataclass
class ForcePlateDescription:
    id: int
    label: str
    geometry: FloatArray
    matrix: FloatArray
    corners: FloatArray
    plate_code: int
    channel_code: int
    channel_names: List[str]

@dataclass
class DeviceDescription:
    id: int
    name: str
    label: str
    device_code: int
    channel_code: int
    channel_names: List[str]

@dataclass
class Descriptions:
    marker_sets: List[MarkerSetDescription]
    rigid_bodies: List[RigidBodyDescription]
    skeletons: List[SkeletonDescription]
    force_plates: List[ForcePlateDescription]
    devices: List[DeviceDescription]

class FrameIterator(Iterator[Frame]):
    def __iter__(self) -> FrameIterator: ...
    def __next__(self) -> Frame: ...

class Client:
    def __init__(
        self,
        host: str = "127.0.0.1",
        local: Optional[str] = None,
        unicast: bool = False,
        command_port: int = 1510,
        data_port: int = 1511,
        group: str = "239.255.42.99",
        queue_size: int = 256,
        on_state: Optional[Callable[[State, str], Any]] = None,
        silence_time: Optional[float] = None,
    ) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> Client: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    def frames(self, timeout: Optional[float] = 1.0) -> FrameIterator: ...
    def next_frame(self, timeout: Optional[float] = 1.0) -> Optional[Frame]: ...
    def on_frame(self, callback: Optional[Callable[[Frame], Any]]) -> None: ...
    def on_state(self, callback: Optional[Callable[[State, str], Any]]) -> None: ...
    def statistics(self) -> Dict[str, Any]: ...
    def command(self, text: str, tries: int = 3, timeout: float = 0.1) -> Reply: ...
    async def anext_frame(self, timeout: Optional[float] = 1.0) -> Optional[Frame]: ...
    def aframes(self, timeout: Optional[float] = 1.0) -> AsyncIterator[Frame]: ...
    def descriptions(self) -> Descriptions: ...
    def body_names(self) -> Dict[int, str]: ...
    @property
    def server(self) -> Dict[str, Any]: ...
    @property
    def dropped_frames(self) -> int: ...
    @property
    def callback_errors(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def queue_size(self) -> int: ...

class Recording:
    path: str
    server: Dict[str, Any]
    descriptions: Optional[Descriptions]
    frame_number: npt.NDArray[np.int32]
    received: npt.NDArray[np.bool_]
    time: npt.NDArray[np.float64]
    start_time: float
    timestamp: npt.NDArray[np.float64]
    rigid_body_ids: npt.NDArray[np.int32]
    rigid_bodies: npt.NDArray[np.void]
    marker_ids: npt.NDArray[np.int32]
    markers: FloatArray
    force_plate_ids: npt.NDArray[np.int32]
    force_plates: FloatArray
    undecodable: int
    damage: str
    def __len__(self) -> int: ...
    def body_names(self) -> Dict[int, str]: ...
    def to_pandas(self) -> Any: ...

def read_recording(path: Union[str, "os.PathLike[str]"], partial: bool = False,
                   max_bytes: int = 4 << 30) -> Recording: ...
def discover(wait: float = 1.0) -> List[Dict[str, Any]]: ...
def quat_to_euler(q: npt.ArrayLike, order: str = "XYZr", degrees: bool = False) -> FloatArray: ...
def timecode_text(timecode: int, subframe: int = 0) -> str: ...
def version() -> str: ...
