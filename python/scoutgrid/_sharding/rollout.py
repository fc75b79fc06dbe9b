"""A rollout: a block of worlds played for T steps by a policy, and the batch a trainer needs.

``RolloutBlock`` is the loop that each rollout worker runs on its own block of worlds, the vector
env's local backend; it runs in one process just as well. The policy samples with a key per
batch entry and step (``policy_keys``), made of the seed, the entry's index in the whole batch
and the step alone, so that the same worlds give the same trajectories, bit for bit, however
they are split over workers, provided the policy treats every entry on its own.
"""

from collections.abc import Callable, Sequence
from dataclasses import dataclass, fields
from typing import Any

import numpy as np
from gymnasium.vector import AutoresetMode
from numpy.typing import NDArray

from scoutgrid import layout
from scoutgrid._episodes.autoreset import AutoresetBlock
from scoutgrid._episodes.backend import EpisodeSettings
from scoutgrid.observations import Observations
from scoutgrid.views import StateView

# policy(params, observation, keys) -> (actions, log_probs, values), one row per entry.
Policy = Callable[[Any, Observations, NDArray[np.uint32]], tuple[Any, Any, Any]]
# What the worlds are stepped with, from the policy's actions: (entries, 2) float32 headings.
EnvActions = Callable[[Any], NDArray[np.float32]]

_GOLDEN = np.uint64(0x9E3779B97F4A7C15)


def _mixed(z: NDArray[np.uint64]) -> NDArray[np.uint64]:
    """SplitMix64's finaliser: every bit of the result depends on every bit of ``z``."""
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def policy_keys(seed: int, first_entry: int, num_entries: int, step: int) -> NDArray[np.uint32]:
    """(num_entries, 2) uint32: the sampling key of entries ``first_entry`` on at ``step``.

    A row is also the data of a JAX ``PRNGKey`` (``jax.random.wrap_key_data`` or a legacy
    uint32[2] key, one per entry under ``jax.vmap``); a NumPy policy can draw from it with
    ``uniforms``. It depends on the seed, the entry (agent k of world g is entry 4 g + k) and
    the step alone.
    """
    entries = np.arange(first_entry, first_entry + num_entries, dtype=np.uint64)
    with np.errstate(over="ignore"):
        start = np.array([seed % 2**64], np.uint64) * _GOLDEN + np.uint64(step % 2**64)
        base = _mixed(start)
        keys = _mixed(base ^ (entries * _GOLDEN + np.uint64(1)))
    return keys.view(np.uint32).reshape(num_entries, 2)


def uniforms(keys: NDArray[np.uint32], count: int) -> NDArray[np.float32]:
    """(len(keys), count) float32 in [0, 1), the i-th drawn from each key and i alone."""
    flat = keys.view(np.uint64).reshape(-1, 1)
    with np.errstate(over="ignore"):
        bits = _mixed(flat + _GOLDEN * np.arange(1, count + 1, dtype=np.uint64))
    return ((bits >> np.uint64(40)).astype(np.float32) * np.float32(2.0**-24)).astype(np.float32)


@dataclass
class Rollout:
    """T steps of a batch of E entries (agent k of world g is entry 4 g + k).

    Per step t and entry: ``observations`` ((T, E, ...) arrays, or a dict of them in the dict
    format: what the policy saw),
    ``actions``, ``log_probs`` and ``values`` (what it returned), ``rewards``, ``terminated``
    and ``truncated`` (of the step taken), ``alive`` (the agent was alive in the observation),
    ``valid`` (alive, and its action was taken: under ``NEXT_STEP`` the step after an episode's
    end only resets it), ``episode_returns`` and ``episode_lengths`` (of the entry's episode up to
    and including step t: where ``terminated | truncated``, the finished episode's) and
    ``explored`` (the fraction of the world's cells explored after the step; under
    ``NEXT_STEP``, the final one where its episode ended). ``last_observation``, ``last_alive``
    and ``last_values`` (E, ...) are the observation after the last step, who is alive in it
    and its values, to bootstrap from.
    """

    observations: Observations
    actions: NDArray[Any]
    log_probs: NDArray[Any]
    values: NDArray[Any]
    rewards: NDArray[np.float32]
    terminated: NDArray[np.bool_]
    truncated: NDArray[np.bool_]
    alive: NDArray[np.bool_]
    valid: NDArray[np.bool_]
    episode_returns: NDArray[np.float32]
    episode_lengths: NDArray[np.int64]
    explored: NDArray[np.float32]
    last_observation: Observations
    last_alive: NDArray[np.bool_]
    last_values: NDArray[Any]

    @staticmethod
    def joined(parts: Sequence["Rollout"]) -> "Rollout":
        """The rollouts of consecutive blocks of entries as one batch's."""

        def join(values: list[Any], axis: int) -> Any:
            if isinstance(values[0], dict):
                return {key: join([value[key] for value in values], axis) for key in values[0]}
            return np.concatenate(values, axis=axis)

        return Rollout(
            **{
                field.name: join(
                    [getattr(part, field.name) for part in parts],
                    0 if field.name.startswith("last_") else 1,
                )
                for field in fields(Rollout)
            }
        )


class RolloutBlock:
    """Worlds ``first_world`` to ``first_world + num_worlds - 1`` of a batch and the policy that
    plays them; ``collect`` runs a rollout, each continuing the last."""

    def __init__(
        self,
        num_worlds: int,
        settings: EpisodeSettings,
        policy: Policy,
        env_actions: EnvActions | None,
        *,
        seed: int,
        max_episode_steps: int,
        first_world: int = 0,
    ) -> None:
        self._block = AutoresetBlock(num_worlds, settings, copy=True, first_world=first_world)
        self._block.build(seed)
        self._policy = policy
        self._env_actions = env_actions
        self._seed = seed
        self._max_episode_steps = max_episode_steps
        self._first_entry = first_world * layout.NUM_AGENTS
        entries = self._block.num_entries
        self._observation, infos = self._block.observe()
        self._alive = infos["alive"]
        self._ended = np.zeros(entries, dtype=bool)  # at the last step
        self._returns = np.zeros(entries, dtype=np.float32)
        self._lengths = np.zeros(entries, dtype=np.int64)
        self._step = 0

    def _act(self, params: Any, observation: Observations) -> tuple[Any, Any, Any]:
        keys = policy_keys(self._seed, self._first_entry, self._block.num_entries, self._step)
        actions, log_probs, values = self._policy(params, observation, keys)
        return np.asarray(actions), np.asarray(log_probs), np.asarray(values)

    def _explored(self) -> NDArray[np.float32]:
        mask = StateView(self._block.worlds.core).explored_mask > layout.EXPLORED_THRESHOLD
        per_world = mask.mean(axis=(1, 2), dtype=np.float32)
        return np.repeat(per_world, layout.NUM_AGENTS)

    def collect(self, params: Any, steps: int) -> Rollout:
        """The next ``steps`` steps of every entry under the policy with ``params``."""
        records: dict[str, list[Any]] = {field.name: [] for field in fields(Rollout)}
        for _ in range(steps):
            actions, log_probs, values = self._act(params, self._observation)
            heading = actions if self._env_actions is None else self._env_actions(actions)
            result = self._block.step(
                np.asarray(heading, dtype=np.float32), self._max_episode_steps
            )
            observation, rewards, terminated, truncated, infos = result
            starting = self._ended  # under NEXT_STEP this step only reset those
            self._returns = np.where(starting, 0.0, self._returns).astype(np.float32) + rewards
            self._lengths = np.where(starting, 0, self._lengths + 1)
            for name, value in (
                ("observations", self._observation),
                ("actions", actions),
                ("log_probs", log_probs),
                ("values", values),
                ("rewards", rewards),
                ("terminated", terminated),
                ("truncated", truncated),
                ("alive", self._alive),
                ("valid", self._alive & ~starting),
                ("episode_returns", self._returns.copy()),
                ("episode_lengths", self._lengths.copy()),
                ("explored", self._explored()),
            ):
                records[name].append(value)
            self._ended = terminated | truncated
            if self._block.autoreset_mode == AutoresetMode.SAME_STEP:
                # The episode restarted within the step: the next one counts afresh.
                self._returns = np.where(self._ended, 0.0, self._returns).astype(np.float32)
                self._lengths = np.where(self._ended, 0, self._lengths)
                self._ended = np.zeros_like(self._ended)
            self._observation, self._alive = observation, infos["alive"]
            self._step += 1
        _, _, last_values = self._act(params, self._observation)
        stacked = {
            name: _stacked(values)
            for name, values in records.items()
            if not name.startswith("last_")
        }
        return Rollout(
            **stacked,
            last_observation=self._observation,
            last_alive=self._alive,
            last_values=last_values,
        )


def _stacked(values: list[Any]) -> Any:
    if isinstance(values[0], dict):
        return {key: np.stack([value[key] for value in values]) for key in values[0]}
    return np.stack(values)
