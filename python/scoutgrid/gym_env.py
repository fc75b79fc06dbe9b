"""A Gymnasium vector environment of exploration worlds, one batch entry per agent.

``gymnasium.make_vec("scoutgrid/Explore-v0", num_envs=N, vectorization_mode="vector_entry_point")``
builds an ``ExploreVectorEnv`` of N environments (worlds), that is ``4 N`` batch entries; with
``num_shards=K`` (or ``address=...``) as well, the same environment with its worlds sharded over
a Ray cluster (``scoutgrid.sharded_vector_env``). The class checks what it is given and follows
Gymnasium's conventions; its backend (``scoutgrid._episodes.backend``) holds the worlds.
"""

import dataclasses
import operator
from collections.abc import Mapping, Sequence
from typing import Any

from scoutgrid._extras import missing_extra

try:
    from gymnasium.envs.registration import EnvSpec
    from gymnasium.vector import AutoresetMode, VectorEnv
    from gymnasium.vector.utils import batch_space
except ModuleNotFoundError as error:
    raise missing_extra(error, "gym", "scoutgrid.gym_env") from error

import numpy as np
from numpy.typing import NDArray

from _core_global import BatchedEnvironment
from scoutgrid import layout
from scoutgrid._episodes.autoreset import AutoresetBlock
from scoutgrid._episodes.backend import EpisodeSettings, OpenBackend, StepResult
from scoutgrid._episodes.checks import (
    MAX_EPISODE_STEPS,
    RENDER_MODES,
    as_actions,
    check_max_episode_steps,
    check_observation_format,
    check_open,
    check_options,
    check_render_mode,
)
from scoutgrid._seeds import check_seed
from scoutgrid.maps.option import (
    DEFAULT_MAPS,
    MapsOption,
    check_map_paths,
    observed_map_range,
    parse_maps,
)
from scoutgrid.observations import Observations
from scoutgrid.spaces import action_space, observation_space

RENDER_FPS = 15


class ExploreVectorEnv(VectorEnv[Observations, NDArray[np.float32], NDArray[Any]]):
    """``num_envs`` exploration worlds of four agents each, with every agent a batch entry.

    Entry ``4 e + k`` is agent k of world e, so ``self.num_envs`` is four times the number of
    worlds (``self.num_worlds``). An action is the agent's heading (dx, dy) in [-1, 1]²; the
    world moves the agent along it by a distance that the terrain sets, whatever the action's
    length (only a near-zero action, such as (0, 0), keeps the agent in place). Actions with a
    NaN or an infinity are refused with a ``ValueError``, and actions that are not real numbers
    (complex ones included) with a ``TypeError``, before any world is stepped. The observation
    is described in ``scoutgrid.observations``: with ``observation_format="dict"`` (the default)
    a dict of ``"grid"`` and ``"features"``, with ``"flat"`` one float32 vector of 374 values,
    the 11 features and then the grid in C order; ``scoutgrid.spaces`` gives the bounds. The
    reward is the agent's share of the cells it helped reveal, the death penalty when destroyed
    and +10 when its world is fully explored.

    All four entries of a world end together: they are terminated when the world's last cell is
    explored or when all four of its agents are destroyed, and truncated after
    ``max_episode_steps`` steps. A destroyed agent stays in the batch until then with feature 2
    (alive) at 0.0; its actions are ignored. ``infos["alive"]`` (bool, one per entry, with
    ``infos["_alive"]`` all True) tells which agents are alive in the observation returned, so a
    trainer can leave the destroyed ones out. ``infos["scoutgrid_episode"]`` (in every step's
    infos, with ``infos["_scoutgrid_episode"]`` and a mask per statistic) gives each entry whose
    episode ended in that step its ``"return"``, ``"length"``, its world's ``"explored"`` share
    and whether it was ``"destroyed"``, taken before the world's reset in both autoreset modes;
    Gymnasium's ``RecordEpisodeStatistics`` works beside it. The registered environment's limits
    (``gymnasium.make_vec``) report ``max_episode_steps`` as the one in force.

    Maps: ``maps`` names a family of ``scoutgrid.maps`` (default ``"open"``, its parameters in
    ``map_params``, e.g. ``maps="caves", map_params={"fill": 0.4}``): every episode of every
    world is played on a new map of the family, drawn from the seed of the last seeded reset,
    the world and the episode's number, so a seed replays the same maps. ``maps="generated"``
    gives each world the core's own map, the same at every reset; a directory gives world e its
    ``.map`` files in name order, file e modulo their count, at every reset.

    Autoreset follows ``autoreset_mode`` exactly as Gymnasium defines it (``NEXT_STEP`` by
    default, or ``SAME_STEP`` with ``final_obs`` and ``final_info`` in the infos). The worlds'
    own automatic reset is off, because it resets a finished world and steps it with the same
    call's actions, which is neither mode; this class resets finished worlds itself with
    ``reset_single``. Under ``NEXT_STEP`` the world's agents are marked destroyed for the
    ignored step, so that the world's random stream is not drawn from before its reset.

    ``copy`` follows Gymnasium's vector environments: with ``copy=True`` (the default) every
    observation that ``reset`` and ``step`` return is a set of new arrays, which later calls
    leave alone; with ``copy=False`` the arrays are the environment's own reused buffers, the
    same objects at every call until the next seeded reset, overwritten by the next ``step`` or
    ``reset``: copy what you keep.

    ``render()`` in ``rgb_array`` mode returns one frame per batch entry, the frame of the
    entry's world (its four entries share one array), as Gymnasium's ``RecordVideo`` and
    ``HumanRendering`` vector wrappers expect.

    ``reset(seed=s)`` builds new worlds whose random generators are seeded with s + i for world
    i (modulo 2**32), as if each world had been reset with its own seed; s must lie in
    [0, 2**32), since a larger seed could only fold onto a smaller one. ``reset()`` keeps the
    generators going. ``options={"reset_mask": mask}`` resets only the worlds whose four entries
    the mask selects. ``expected_map_paths`` and ``death_penalty`` are handed to
    ``BatchedEnvironment`` as they are.

    The environment pickles and deep-copies: a copy continues exactly as the original would
    (``scoutgrid._episodes.copies``). After ``close()`` every call raises
    ``gymnasium.error.ClosedEnvironmentError``.

    ``_backend`` is for the package's own subclasses: it opens the backend that holds the worlds,
    by default one block of them in this process.
    """

    _registered: EnvSpec | None = None

    metadata: dict[str, Any] = {
        "autoreset_mode": AutoresetMode.NEXT_STEP,
        "render_modes": list(RENDER_MODES),
        "render_fps": RENDER_FPS,
    }

    def __init__(
        self,
        num_envs: int = 1,
        *,
        max_episode_steps: int = MAX_EPISODE_STEPS,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        observation_format: str = "dict",
        render_mode: str | None = None,
        copy: bool = True,
        maps: MapsOption = DEFAULT_MAPS,
        map_params: Mapping[str, Any] | None = None,
        expected_map_paths: Sequence[str] = (),
        death_penalty: float = -20.0,
        _backend: OpenBackend = AutoresetBlock,
    ) -> None:
        if isinstance(num_envs, bool) or not isinstance(num_envs, (int, np.integer)):
            raise TypeError(f"num_envs must be an integer, got {type(num_envs).__name__}")
        self.num_worlds = operator.index(num_envs)
        if self.num_worlds < 1:
            raise ValueError(f"num_envs must be at least 1, got {self.num_worlds}")
        self.max_episode_steps = check_max_episode_steps(max_episode_steps)
        self.autoreset_mode = _autoreset_mode(autoreset_mode)
        self.observation_format = check_observation_format(observation_format)
        check_render_mode(render_mode)
        self.render_mode = render_mode
        self.copy = copy
        self.metadata = {**type(self).metadata, "autoreset_mode": self.autoreset_mode}
        source = parse_maps(maps, map_params)
        expected_map_paths = check_map_paths(expected_map_paths, "expected_map_paths")

        self.num_envs = self.num_worlds * layout.NUM_AGENTS
        self.single_observation_space = observation_space(
            self.observation_format, observed_map_range(source, expected_map_paths)
        )
        self.single_action_space = action_space()
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)

        settings = EpisodeSettings(
            autoreset_mode=self.autoreset_mode,
            maps=source,
            expected_map_paths=list(expected_map_paths),
            death_penalty=death_penalty,
            observation_format=self.observation_format,
        )
        self._backend = _backend(self.num_worlds, settings, copy=copy)
        try:
            self._backend.build(int(self.np_random.integers(2**32)))
        except BaseException:
            self._backend.close()
            raise

    @property
    def spec(self) -> EnvSpec | None:
        """The registered environment's limits, as ``gymnasium.make_vec`` sets them, with the
        episode length in force."""
        return self._registered

    @spec.setter
    def spec(self, registered: EnvSpec | None) -> None:
        if registered is not None:
            registered = dataclasses.replace(registered, max_episode_steps=self.max_episode_steps)
        self._registered = registered

    @property
    def core(self) -> BatchedEnvironment:
        """The worlds' ``BatchedEnvironment`` when they live in this process; a seeded reset
        replaces it with a new object. Worlds that live elsewhere (``ShardedExploreVectorEnv``'s,
        in Ray actors) have none here, and reading it raises ``AttributeError``."""
        if not isinstance(self._backend, AutoresetBlock):
            raise AttributeError(
                f"a {type(self).__name__} has no core here: its worlds live in other processes"
            )
        return self._backend.worlds.core

    def _worlds_of_mask(self, reset_mask: object) -> NDArray[np.bool_]:
        if not isinstance(reset_mask, np.ndarray):
            raise TypeError(
                f"`options['reset_mask']` must be a numpy array, got {type(reset_mask)}"
            )
        if reset_mask.shape != (self.num_envs,):
            raise ValueError(
                f"`options['reset_mask']` must have shape `({self.num_envs},)`, "
                f"got {reset_mask.shape}"
            )
        if reset_mask.dtype != np.bool_:
            raise TypeError(
                f"`options['reset_mask']` must have `dtype=np.bool_`, got {reset_mask.dtype}"
            )
        if not reset_mask.any():
            raise ValueError(
                "`options['reset_mask']` must contain a boolean array with at least one True "
                f"value, got reset_mask={reset_mask}"
            )
        by_world = reset_mask.reshape(self.num_worlds, layout.NUM_AGENTS)
        worlds: NDArray[np.bool_] = by_world[:, 0]
        if not np.array_equal(by_world, np.repeat(worlds[:, None], layout.NUM_AGENTS, axis=1)):
            raise ValueError(
                "`options['reset_mask']` must select the four agents of a world together "
                "(entries 4 e to 4 e + 3 of world e), since a world resets as a whole"
            )
        return worlds

    def reset(
        self,
        *,
        seed: int | None = None,
        options: dict[str, Any] | None = None,
    ) -> tuple[Observations, dict[str, Any]]:
        check_open(self.closed, "reset")
        reset_mask = check_options(options).get("reset_mask")
        if reset_mask is not None:
            worlds = self._worlds_of_mask(reset_mask)
            if seed is not None:
                raise ValueError(
                    "a seed cannot be combined with `options['reset_mask']`: the worlds' "
                    "generators are seeded together when they are built"
                )
            return self._backend.reset(worlds)
        if seed is None:
            super().reset()
            return self._backend.reset(None)
        seed = check_seed(seed)
        super().reset(seed=seed)
        self._backend.build(seed)
        return self._backend.observe()

    def step(self, actions: NDArray[np.float32]) -> StepResult:
        check_open(self.closed, "step")
        return self._backend.step(self._checked_actions(actions), self.max_episode_steps)

    def _checked_actions(self, actions: NDArray[np.float32]) -> NDArray[np.float32]:
        # The local block's native step refuses non-finite actions itself, before any world
        # steps, without the two passes over them that NumPy would add to every step.
        finite = not isinstance(self._backend, AutoresetBlock)
        return as_actions(actions, (self.num_envs, 2), self._name_of_entry, finite=finite)

    @staticmethod
    def _name_of_entry(entry: int) -> str:
        world, agent = divmod(entry, layout.NUM_AGENTS)
        return f"entry {entry} (agent {agent} of world {world})"

    def render(self) -> tuple[NDArray[np.uint8], ...] | None:
        """One frame per batch entry in ``rgb_array`` mode (a world's four share it), else None."""
        check_open(self.closed, "render")
        if self.render_mode is None:
            return None
        return tuple(frame for frame in self._backend.frames() for _ in range(layout.NUM_AGENTS))

    def close_extras(self, **kwargs: Any) -> None:
        self._backend.close()


def _autoreset_mode(autoreset_mode: object) -> AutoresetMode:
    modes = (AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP)
    try:
        mode = AutoresetMode(autoreset_mode)
    except ValueError:
        mode = None
    if mode not in modes:
        raise ValueError(f"autoreset_mode must be NEXT_STEP or SAME_STEP, got {autoreset_mode!r}")
    return mode
