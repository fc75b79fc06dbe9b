"""Rollout workers over the nodes of a Ray cluster: each plays a block of the worlds with its own
copy of the policy for T steps and returns the batch; the driver only joins the batches."""

import operator
from collections.abc import Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any

import ray
from gymnasium.vector import AutoresetMode

from scoutgrid._episodes.backend import EpisodeSettings
from scoutgrid._episodes.checks import MAX_EPISODE_STEPS, check_max_episode_steps
from scoutgrid._seeds import check_seed
from scoutgrid._sharding.group import Sent, ShardLayout, start_shards
from scoutgrid._sharding.rollout import EnvActions, Policy, Rollout
from scoutgrid._sharding.rollout_worker import RolloutWorker
from scoutgrid.maps.option import DEFAULT_MAPS, MapDirectory, MapsOption, parse_maps

# A NumPy policy's BLAS calls on one thread: OpenBLAS's threads spin between calls, against the
# worlds' own; with them, 3 workers of 256 worlds took 426-526 ms a rollout of 16 steps on 3 x 5
# loopback CPUs, without them 237-239 ms.
POLICY_THREAD_SETTINGS = {"OPENBLAS_NUM_THREADS": "1"}


class RolloutWorkers(ShardLayout):
    """``num_worlds`` worlds of the vector env played by ``policy`` on Ray actors, one contiguous
    block of worlds each (``shard_ranges``), for a trainer that only updates the policy.

    ``policy(params, observation, keys) -> (actions, log_probs, values)`` takes the
    observation of a block of batch entries (agent k of world g is entry 4 g + k) as the vector
    env gives it, and one sampling key per entry (``policy_keys``: uint32 pairs, the data of a
    JAX ``PRNGKey``, or drawn from with ``uniforms``); it returns one row per entry. It must be
    a pure function that treats every entry on its own: then a rollout of K workers is, bit for
    bit, the rollout of the same worlds in one process, since every key depends only on
    ``seed``, the entry and the step. ``env_actions`` turns the policy's actions into the
    worlds' (entries, 2) float32 headings (default: the actions themselves). The policy and
    ``env_actions`` travel to the workers once, at construction.

    ``rollout(params, steps)`` sends ``params`` once to every worker, has each play ``steps``
    steps of its worlds, continuing where the last rollout stopped, and returns the joined
    ``Rollout``; ``rollout_async`` and ``rollout_wait`` split it in two, so that a trainer
    updates on one batch while the workers play the next. The worlds are built from ``seed`` as
    ``ExploreVectorEnv.reset(seed=seed)`` builds them; ``max_episode_steps``,
    ``autoreset_mode``, ``maps``, ``map_params``, ``expected_map_paths`` and
    ``death_penalty`` are the vector env's options. ``num_workers`` (None: one per node) and
    ``address`` are those of ``ShardedEnvironment``'s ``num_shards`` and ``address``; a worker
    runs its OpenMP loops on as many threads as it has CPUs, and a NumPy policy's BLAS on one.
    ``close()`` (or leaving a ``with`` block, or dropping the object) frees the actors.
    """

    def __init__(
        self,
        num_worlds: int,
        policy: Policy,
        *,
        seed: int,
        env_actions: EnvActions | None = None,
        num_workers: int | None = None,
        address: str | None = None,
        max_episode_steps: int = MAX_EPISODE_STEPS,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        maps: MapsOption = DEFAULT_MAPS,
        map_params: Mapping[str, Any] | None = None,
        expected_map_paths: Sequence[str] = (),
        death_penalty: float = -20.0,
    ) -> None:
        self.num_worlds = operator.index(num_worlds)
        if self.num_worlds < 1:
            raise ValueError(f"num_worlds must be at least 1, got {self.num_worlds}")
        mode = AutoresetMode(autoreset_mode)
        if mode not in (AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP):
            raise ValueError(f"autoreset_mode must be NEXT_STEP or SAME_STEP, got {autoreset_mode}")
        steps = check_max_episode_steps(operator.index(max_episode_steps))
        settings = EpisodeSettings(
            autoreset_mode=mode,
            maps=parse_maps(maps, map_params),
            expected_map_paths=list(expected_map_paths),
            death_penalty=death_penalty,
        )
        seed = check_seed(seed)
        # Gathers a started rollout as soon as the workers have played it, while the caller
        # works on: the batch crosses to this process's object store and is joined meanwhile.
        self._receiver = ThreadPoolExecutor(max_workers=1, thread_name_prefix="rollout-receiver")
        self._group = start_shards(
            RolloutWorker,
            self.num_worlds,
            num_shards=num_workers,
            address=address,
            count_name="num_worlds",
            unit="worlds",
            name="RolloutWorkers",
            env_vars=POLICY_THREAD_SETTINGS,
        )
        try:
            directory = settings.maps.paths if isinstance(settings.maps, MapDirectory) else ()
            self._group.require_files(directory, settings.expected_map_paths)
            self._group.call(
                RolloutWorker.host,
                [
                    (block, settings, policy, env_actions, seed, steps)
                    for block in self._group.blocks
                ],
            )
        except BaseException:
            self.close()
            raise

    @property
    def num_workers(self) -> int:
        return self.num_shards

    def rollout(self, params: Any, steps: int) -> Rollout:
        """The next ``steps`` steps of every world under the policy with ``params``."""
        self.rollout_async(params, steps)
        return self.rollout_wait()

    def rollout_async(self, params: Any, steps: int) -> None:
        """Starts ``rollout(params, steps)`` without waiting for it: the workers play while this
        process works on (a trainer updates on the last batch), until ``rollout_wait()``. Any
        other call before it refuses."""
        steps = operator.index(steps)
        if steps < 1:
            raise ValueError(f"steps must be at least 1, got {steps}")
        self._group.ensure_usable()
        shared = ray.put(params)  # one copy in the object store, fetched once by each node
        sent = self._group.send(RolloutWorker.collect, [(shared, steps)] * self.num_shards)
        self._group.hold(self._receiver.submit(self._joined, sent), "a rollout", "rollout_wait")

    def _joined(self, sent: Sent) -> Rollout:
        return Rollout.joined([parts[0] for parts in self._group.receive(sent)])

    def rollout_wait(self) -> Rollout:
        """The batch of the rollout that ``rollout_async`` started, once every worker has
        played it; refuses when none is pending."""
        received: Future[Rollout] | None = self._group.take_held()
        if received is None:
            raise RuntimeError("rollout_wait() needs a rollout started by rollout_async() first")
        return received.result()

    def close(self) -> None:
        """Frees the workers and their placement; later calls refuse."""
        self._group.close()
        self._receiver.shutdown(wait=False, cancel_futures=True)

    def __enter__(self) -> "RolloutWorkers":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
