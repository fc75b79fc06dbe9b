"""Types of the native module: one batched, multi-agent 32 x 32 exploration environment."""

import collections.abc
import typing

import numpy
import numpy.typing

class BatchedEnvironment:
    def _pybind11_conduit_v1_(
        self, pybind11_platform_abi_id: bytes, cpp_type_info_capsule: object, pointer_kind: bytes, /
    ) -> object: ...
    def __init__(
        self,
        n_envs: typing.SupportsInt | typing.SupportsIndex,
        seed: typing.SupportsInt | typing.SupportsIndex = 42,
        map_paths: collections.abc.Sequence[str] = [],
        expected_map_paths: collections.abc.Sequence[str] = [],
        reset_automatically: bool = True,
        death_penalty: typing.SupportsFloat | typing.SupportsIndex = -20.0,
    ) -> None: ...
    def reset(self) -> None: ...
    def reset_single(self, env_idx: typing.SupportsInt | typing.SupportsIndex) -> None: ...
    def sync_termination(self) -> None: ...
    @property
    def reset_automatically(self) -> bool: ...
    @reset_automatically.setter
    def reset_automatically(self, value: bool) -> None: ...
    @property
    def death_penalty(self) -> float: ...
    @death_penalty.setter
    def death_penalty(self, value: typing.SupportsFloat | typing.SupportsIndex) -> None: ...
    def step(
        self, actions: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]
    ) -> tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.bool_]]: ...
    def get_memory_view(self) -> tuple[int, int]: ...
    def get_state(self) -> numpy.typing.NDArray[numpy.float32]: ...
    def get_stride(self) -> int: ...
    def get_flat_map_size(self) -> int: ...
    # The module's one signature has the required feature_type behind the defaulted agent_mask,
    # which Python syntax cannot state: so either a mask comes first or feature_type is a keyword.
    @typing.overload
    def get_gravity_attractions(
        self,
        agent_mask: object,
        feature_type: typing.SupportsInt | typing.SupportsIndex,
        pow: typing.SupportsInt | typing.SupportsIndex = 2,
        normalize: bool = False,
        local: bool = False,
    ) -> numpy.typing.NDArray[numpy.float32]: ...
    @typing.overload
    def get_gravity_attractions(
        self,
        agent_mask: object = None,
        *,
        feature_type: typing.SupportsInt | typing.SupportsIndex,
        pow: typing.SupportsInt | typing.SupportsIndex = 2,
        normalize: bool = False,
        local: bool = False,
    ) -> numpy.typing.NDArray[numpy.float32]: ...
    @property
    def num_envs(self) -> int: ...
