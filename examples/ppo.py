"""PPO on scoutgrid's Gymnasium vector env, on the CPU with JAX: one file, one training loop.

Every agent is one batch entry of the vector env (agent k of world e at entry 4 e + k) and one
policy is shared by all of them. The policy picks one of eight headings from the agent's
observation, a coarse map of its team's exploration and a frontier guide: an MLP over the
flattened grid crop, the features, the heading of the frontier pull, the coarse map and the
guide, with a policy head and a value head on a shared torso. The guide says which headings
bring the agent closer to a view of its team's unexplored cells along the cells it knows it
can cross (a breadth-first search over each world's explored map) and how far that is. It
never takes a heading that would end the move on a cell it sees to be hazardous: those
headings' logits are masked out, from the values in its crop. The rollout is clipped PPO with
GAE; an agent's transitions after it is destroyed, and the step that an ended world spends
being reset, are masked out.

    python examples/ppo.py --minutes 3          # or: make train TRAIN_ARGS="--minutes 3"

The loop keeps the machine busy: the worlds are two vector envs of half the worlds each, and
while one half steps (the env's OpenMP threads) the policy infers the other half's actions
(XLA's threads, dispatched asynchronously); each observation is copied once, from the env's
reused buffers into an XLA array, and the rollout keeps what the network reads of it (its input
row and hazardous headings, which inference computes anyway); and GAE and every epoch and
minibatch of the update run as one compiled program (``jax.lax.scan``) on those rows. With
``--overlap 1`` each batch's update runs, on an XLA device of its own, while the next batch
plays with the parameters of one update before. With ``--num-workers K`` the
rollouts run instead on K workers of a Ray cluster (``scoutgrid.cluster.RolloutWorkers``; a
local one unless ``--address`` names one), which see only the env's observation: the network
then reads no coarse map and no guide. The workers play the next rollout while the driver
updates on the last, so each batch comes from the parameters of one update before.

Every episode of every world runs on a new map of the ``--maps`` family, which the env draws
from the seed of its last seeded reset, the world and the episode's number. Training seeds its
envs with ``--seed`` and ``--seed + 1`` and evaluation with ``EVAL_SEED``, so the held-out maps
come from a seed that training never draws from. The learned policy, the random policy and the
frontier policy play one episode per world on the same held-out maps, from the same seed. It
writes train-out/policy.npz, train-out/learning-curve.png and train-out/results.json and ends
with the line ``trained: explored X% after N steps at S agent-steps/s (random Y%, frontier Z%),
agents lost A (frontier B)``.
"""

import os

# The env's OpenMP workers and XLA's thread pool share the cores. OpenMP workers that spin after
# each step hold cores that inference and the update need, so here they sleep at once. The
# OpenMP runtime reads this when scoutgrid loads, hence before the imports below.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
# With --num-workers and no --address, Ray starts a local cluster: this keeps its nodes and the
# driver on 127.0.0.1 instead of the machine's interface address. Ray reads it when it loads.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")

import argparse
import dataclasses
import functools
import json
import time
from pathlib import Path

import gymnasium as gym
import jax
import jax.numpy as jnp
import numpy as np
import optax

import scoutgrid  # registers scoutgrid/Explore-v0
from scoutgrid import StateView
from scoutgrid.policies import FrontierPolicy, RandomPolicy


@dataclasses.dataclass
class Args:
    minutes: float = 10.0  # wall-time budget of training, evaluations included
    total_steps: int = 0  # stop after this many agent-steps instead, if not 0
    seed: int = 1
    maps: str = "open"  # map family of every episode, a family of scoutgrid.maps
    num_worlds: int = 512  # four agents each, in two halves: batches of 2 x 1024 entries
    episode_steps: int = 300  # episodes (training and evaluation) end after this many steps
    rollout_steps: int = 32  # steps per entry between updates
    learning_rate: float = 5e-4  # annealed linearly to 0 over the budget
    gamma: float = 0.99
    gae_lambda: float = 0.95
    epochs: int = 2
    minibatches: int = 4
    clip: float = 0.2
    entropy_coef: float = 0.01
    value_coef: float = 0.5
    max_grad_norm: float = 0.5
    reward_scale: float = 0.1  # a revealed cell pays 1
    death_penalty: float = -300.0  # in training; evaluation keeps the env's own, -20
    hidden: int = 128
    eval_worlds: int = 256
    eval_every: int = 8_000_000  # agent-steps of training between evaluations on held-out maps
    out: str = "train-out"
    num_workers: int = 0  # if not 0, rollouts on this many Ray workers (no coarse map, no guide)
    address: str = ""  # the Ray cluster of the workers; none: a local one on this machine
    overlap: int = 0  # if 1, each update runs while the next batch plays, one update behind


# The policy's eight actions: unit headings around the compass (the world moves an agent along
# its heading by a distance that the terrain sets, whatever the action's length).
_ANGLES = 2 * np.pi * np.arange(8) / 8
HEADINGS = np.stack([np.cos(_ANGLES), np.sin(_ANGLES)], axis=1).astype(np.float32)
ENV_ID = "scoutgrid/Explore-v0"
# The evaluation env's seed: its maps (drawn from its seed) are none of training's, whose seeds
# must lie below it, and its worlds' generators (seeded EVAL_SEED + world) are none of them.
EVAL_SEED = 2**31
AGENTS = scoutgrid.NUM_AGENTS
# The coarse map: the fraction of each BLOCK x BLOCK block of the world's cells explored.
BLOCK = 4
COARSE_CELLS = (scoutgrid.MAP_SIDE // BLOCK) ** 2
EXPLORED = 0.5  # a cell is explored when its mask value is above this
# The frontier guide: per heading, the neighbouring cell it points to (the headings' cells
# after the entry's own), and the distance that stands for unreachable.
QUERY_OFFSETS = np.concatenate([[[0, 0]], np.rint(HEADINGS)]).astype(np.int32)
GUIDE_SIZE = len(HEADINGS) + 1
FAR = 10_000
VIEW = 3  # an agent reveals the cells within this many rows and columns of its own
POSITION_MAX = 31.99  # the world clamps each coordinate to [0, POSITION_MAX]
LANDING_SLACK = 1e-3  # cells: the margin around a landing point that the hazard mask checks
# The rollout's fields that the host writes at each step.
HOST_FIELDS = ("reward", "done", "valid")


# ------------------------------------------------------------------------------- network


def dense(key: jax.Array, n_in: int, n_out: int, scale: float) -> dict:
    return {"w": jax.nn.initializers.orthogonal(scale)(key, (n_in, n_out)), "b": jnp.zeros(n_out)}


def init_params(key: jax.Array, n_inputs: int, hidden: int) -> dict:
    keys = jax.random.split(key, 4)
    return {
        "torso": [
            dense(keys[0], n_inputs, hidden, np.sqrt(2)),
            dense(keys[1], hidden, hidden, np.sqrt(2)),
        ],
        "policy": dense(keys[2], hidden, len(HEADINGS), 0.01),
        "value": dense(keys[3], hidden, 1, 1.0),
    }


def packed_rows(cells: np.ndarray) -> np.ndarray:
    """Per world, each row of its 32 x 32 cells as one 32-bit word (bit y is cell (x, y)). One
    multiplication gathers each eight bytes (0 or 1) into the top byte of their 64-bit word:
    0.03 ms for 256 worlds where np.packbits takes 0.13."""
    eight = np.ascontiguousarray(cells).view(np.uint64)
    top = (eight * np.uint64(0x0102040810204080)) >> np.uint64(56)
    return top.astype(np.uint8).view("<u4")[..., 0]


def coarse_map(explored: jax.Array) -> jax.Array:
    """Per entry, the explored fraction of each block of its world's cells, from the world's
    packed rows of explored cells."""
    side = scoutgrid.MAP_SIDE // BLOCK
    shifts = jnp.arange(0, scoutgrid.MAP_SIDE, BLOCK, dtype=jnp.uint32)
    # (worlds, block row, row in block, block column): the block's bits of each of its rows.
    parts = (explored.reshape(-1, side, BLOCK, 1) >> shifts) & (2**BLOCK - 1)
    counts = jax.lax.population_count(parts).sum(axis=2) / BLOCK**2
    return jnp.repeat(counts.reshape(-1, COARSE_CELLS), AGENTS, axis=0)


def frontier_distances(explored: jax.Array, passable: jax.Array, cells: jax.Array) -> jax.Array:
    """Per entry, the distance in moves between neighbouring cells (diagonals too) from its
    cell and from each of its eight neighbours to the nearest cell from which one that its
    team has not explored is in view (within VIEW rows and columns), through cells known to be
    passable and safe; FAR where there is no such path or the cell is off the map. Counting to
    the view and not to the unexplored cell itself matters: a cell inside a wall, which no
    path reaches, is seen from the ground beside it. A breadth-first search over every world
    at once, on packed rows: round k grows the reached set by one move, so it reaches the
    cells at distance k. It stops once every queried cell has its distance or nothing more can
    be reached."""
    worlds = explored.shape[0]
    query = cells.reshape(worlds, AGENTS, 1, 2) + jnp.asarray(QUERY_OFFSETS)
    query = query.reshape(worlds, -1, 2)
    inside = ((query >= 0) & (query < scoutgrid.MAP_SIDE)).all(axis=-1)
    # Each queried cell's row in the flattened rows of all worlds, and its bit in that row.
    row = jnp.clip(query[..., 0], 0, scoutgrid.MAP_SIDE - 1)
    row = row + scoutgrid.MAP_SIDE * jnp.arange(worlds)[:, None]
    bit = jnp.clip(query[..., 1], 0, scoutgrid.MAP_SIDE - 1).astype(jnp.uint32)

    def at_query(words: jax.Array) -> jax.Array:
        return inside & ((words.reshape(-1)[row] >> bit) & 1).astype(bool)

    def grow(state: tuple) -> tuple:
        reached, distance, rounds, _ = state
        wide = reached | (reached << 1) | (reached >> 1)
        wide = jnp.pad(wide, ((0, 0), (1, 1)))
        grown = reached | ((wide[:, :-2] | wide[:, 1:-1] | wide[:, 2:]) & passable)
        distance = jnp.where(at_query(grown) & (distance == FAR), rounds + 1, distance)
        pending = (distance == FAR) & to_reach
        return grown, distance, rounds + 1, jnp.any(grown != reached) & jnp.any(pending)

    # The cells from which an unexplored cell is in view, that an agent can stand on.
    unexplored = ~explored
    in_view = unexplored
    for shift in range(1, VIEW + 1):
        in_view = in_view | (unexplored << shift) | (unexplored >> shift)
    in_view = jnp.pad(in_view, ((0, 0), (VIEW, VIEW)))
    sources = functools.reduce(
        jnp.bitwise_or, [in_view[:, i : i + scoutgrid.MAP_SIDE] for i in range(2 * VIEW + 1)]
    )
    sources = sources & (passable | unexplored)
    distance = jnp.where(at_query(sources), 0, FAR)
    to_reach = at_query(passable)  # the other queried cells are unexplored or never reached
    state = (sources, distance, 0, jnp.any(to_reach & (distance == FAR)))
    distance = jax.lax.while_loop(lambda state: state[3], grow, state)[1]
    return distance.reshape(worlds * AGENTS, len(QUERY_OFFSETS))


def frontier_guide(explored: jax.Array, passable: jax.Array, position: jax.Array) -> jax.Array:
    """Per entry, how far each heading's neighbouring cell is closer to a view of unexplored
    cells than the entry's own cell (1, 0 or -1; -1 also for a wall, a hazard or the map's
    edge), and the log of the entry's own distance (1 when none is reachable)."""
    distance = frontier_distances(explored, passable, jnp.floor(position).astype(jnp.int32))
    here = distance[:, :1]
    closer = jnp.clip(here - distance[:, 1:], -1, 1).astype(jnp.float32)
    return jnp.concatenate([closer, jnp.log1p(jnp.minimum(here, 64)) / np.log1p(64)], axis=1)


def network_inputs(obs: dict) -> jax.Array:
    """One row per entry: the crop, the features, the unit heading and log length of the
    frontier pull (features 3 and 4, whose length falls as the square of the distance, so that
    far cells still give a clear direction), the coarse map of the entry's world and the
    entry's frontier guide. Rollout workers see only the env's observation, not the explored
    masks: under --num-workers the coarse map and the guide are zeros, in training and
    evaluation alike."""
    n = obs["grid"].shape[0]
    coarse = obs["coarse"] if "coarse" in obs else jnp.zeros((n, COARSE_CELLS))
    guide = obs["guide"] if "guide" in obs else jnp.zeros((n, GUIDE_SIZE))
    pull = obs["features"][:, 3:5]
    length = jnp.linalg.norm(pull, axis=1, keepdims=True)
    return jnp.concatenate(
        [
            obs["grid"].reshape(n, -1),
            obs["features"],
            pull / jnp.maximum(length, 1e-6),
            jnp.log(length + 1e-6) / 8,
            coarse,
            guide,
        ],
        axis=1,
    )


def input_size(envs: gym.vector.VectorEnv) -> int:
    space = envs.single_observation_space
    extra = 3 + COARSE_CELLS + GUIDE_SIZE
    return int(np.prod(space["grid"].shape)) + space["features"].shape[0] + extra


def hazardous_headings(obs: dict) -> jax.Array:
    """Per entry and heading, whether the move would end on a hazardous cell (value t > 0,
    which destroys an agent with probability about t; walls are 1): the world moves an agent
    (1 - 0.8 t) / 2 along its heading from a cell of value t, and the cells it can end on lie
    in the revealed window at the centre of its crop, whose channel 0 shows their values. Every
    cell within LANDING_SLACK of the landing point counts, so that rounding never hides one."""
    position = obs["features"][:, :2] * scoutgrid.MAP_SIDE
    centre = obs["grid"].shape[-1] // 2
    speed = (1 - obs["grid"][:, 0, centre, centre] * 0.8) * 0.5
    landing = jnp.asarray(HEADINGS)[None] * speed[:, None, None] + position[:, None]
    entries = jnp.arange(position.shape[0])[:, None]
    hazardous = jnp.zeros(landing.shape[:2], dtype=bool)
    for slack in ((-1, -1), (-1, 1), (1, -1), (1, 1)):
        point = jnp.clip(landing + LANDING_SLACK * jnp.asarray(slack), 0, POSITION_MAX)
        cell = (jnp.floor(point) - jnp.floor(position)[:, None]).astype(jnp.int32) + centre
        hazardous |= obs["grid"][entries, 0, cell[..., 0], cell[..., 1]] > 0
    return hazardous


def encode(obs: dict) -> dict:
    """What the network reads of each entry's observation: its input row and its hazardous
    headings. The rollout keeps these, so that the update's epochs do not derive them again."""
    return {"x": network_inputs(obs), "hazardous": hazardous_headings(obs)}


def network(params: dict, encoded: dict) -> tuple[jax.Array, jax.Array]:
    """Logits over the headings and the value of every entry, from its ``encode``d rows."""
    x = encoded["x"]
    for layer in params["torso"]:
        x = jax.nn.relu(x @ layer["w"] + layer["b"])
    logits = x @ params["policy"]["w"] + params["policy"]["b"]
    # The policy never steps onto ground it sees to be hazardous.
    logits = jnp.where(encoded["hazardous"], -1e9, logits)
    value = x @ params["value"]["w"] + params["value"]["b"]
    return logits, value[:, 0]


def forward(params: dict, obs: dict) -> tuple[jax.Array, jax.Array]:
    """Logits over the headings and the value of every entry."""
    return network(params, encode(obs))


def policy_input(obs: dict, view: StateView | None) -> dict:
    """What the policy reads, as host arrays: the env's observation and, given their view, its
    worlds' explored cells and the explored cells known to be passable and safe (value 0 or
    less), as packed rows. The observation is the env's reused buffers; XLA copies them when a
    compiled call takes them."""
    inputs = {"grid": obs["grid"], "features": obs["features"]}
    if view is None:
        return inputs
    explored = view.explored_mask > EXPLORED
    passable = explored & (view.observed_map <= 0)
    return inputs | {"explored": packed_rows(explored), "passable": packed_rows(passable)}


def observation(inputs: dict) -> dict:
    """The network's observation: without the explored masks (see ``network_inputs``), none
    of the coarse map and the guide."""
    obs = {"grid": inputs["grid"], "features": inputs["features"]}
    if "explored" not in inputs:
        return obs
    position = inputs["features"][:, :2] * scoutgrid.MAP_SIDE
    guide = frontier_guide(inputs["explored"], inputs["passable"], position)
    return obs | {"coarse": coarse_map(inputs["explored"]), "guide": guide}


def empty_rollout(envs: gym.vector.VectorEnv, args: Args, entries: int) -> dict:
    """The rollout buffer that ``act`` fills in place: every field of the two halves' T steps,
    (2, T, entries of a half, ...)."""
    lead = (2, args.rollout_steps, entries)
    return {
        "encoded": {
            "x": jnp.zeros((*lead, input_size(envs))),
            "hazardous": jnp.zeros((*lead, len(HEADINGS)), dtype=bool),
        },
        "action": jnp.zeros(lead, dtype=jnp.int32),
        "logprob": jnp.zeros(lead),
        "value": jnp.zeros(lead),
    }


def sample(params: dict, inputs: dict, key: jax.Array) -> tuple[dict, jax.Array, jax.Array]:
    """Every entry's encoded observation, sampled action, its log-probability and the value;
    the headings; the next call's key."""
    encoded = encode(observation(inputs))
    logits, value = network(params, encoded)
    key, subkey = jax.random.split(key)
    action = jax.random.categorical(subkey, logits)
    logprob = jnp.take_along_axis(jax.nn.log_softmax(logits), action[:, None], axis=1)[:, 0]
    record = {"encoded": encoded, "action": action, "logprob": logprob, "value": value}
    return record, jnp.asarray(HEADINGS)[action], key


sample_headings = jax.jit(lambda params, inputs, key: sample(params, inputs, key)[1:])


@functools.partial(jax.jit, donate_argnames="rollout")
def act(params: dict, inputs: dict, key: jax.Array, rollout: dict, half: int, step: int) -> tuple:
    """``sample``, with the record written into step ``step`` of half ``half`` of the rollout,
    in place (a ``step`` past the rollout's end writes nothing). Returns the rollout, the
    headings, the values and the next call's key."""
    record, headings, key = sample(params, inputs, key)
    # Indices out of bounds drop the write (unlike dynamic_update_slice, which would clamp).
    rollout = jax.tree.map(lambda buffer, x: buffer.at[half, step].set(x), rollout, record)
    return rollout, headings, record["value"], key


# ------------------------------------------------------------------------ rollout workers

_compiled_policy: dict = {}


def _sample_per_entry(params: dict, grid, features, keys) -> tuple:
    logits, value = forward(params, {"grid": grid, "features": features})
    action = jax.vmap(jax.random.categorical)(keys, logits)
    logprob = jnp.take_along_axis(jax.nn.log_softmax(logits), action[:, None], axis=1)[:, 0]
    return action, logprob, value


def worker_policy(params: dict, obs: dict, keys: np.ndarray) -> tuple:
    """``sample`` as a rollout worker runs it, with the key the worker gives each entry. It
    compiles on its first call in the worker: a compiled function does not travel there."""
    if "sample" not in _compiled_policy:
        _compiled_policy["sample"] = jax.jit(_sample_per_entry)
    return _compiled_policy["sample"](params, obs["grid"], obs["features"], keys)


def headings_of(actions: np.ndarray) -> np.ndarray:
    return HEADINGS[actions]


@jax.jit
def encode_rollout(obs: dict) -> dict:
    """``encode`` of a rollout's observations, (T, entries, ...), as one half:
    (1, T, entries, ...)."""
    lead = obs["grid"].shape[:2]
    rows = jax.tree.map(lambda a: a.reshape(-1, *a.shape[2:]), obs)
    return jax.tree.map(lambda a: a.reshape(1, *lead, *a.shape[1:]), encode(rows))


def collect_through_workers(workers, params: dict, args: Args) -> tuple[dict, np.ndarray, dict]:
    """The rollout the workers played last, as the buffers and bootstrap values the
    single-process loop fills, all the worlds as one half: (1, T, entries, ...); also the
    training statistics of the episodes that ended in it (empty if none did). Before it returns,
    the workers start the next rollout with ``params`` (they travel once), so that they play it
    while the driver updates on this one: the batch is one update behind the parameters, and
    PPO's ratio is taken against the log-probabilities the workers recorded."""
    batch = workers.rollout_wait()
    workers.rollout_async(jax.device_get(params), args.rollout_steps)
    ended = batch.terminated | batch.truncated
    after = np.concatenate([batch.alive[1:], batch.last_alive[None]])
    buffers = {
        "encoded": encode_rollout(
            {name: batch.observations[name] for name in ("grid", "features")}
        ),
        "action": batch.actions[None],
        "logprob": batch.log_probs[None],
        "value": batch.values[None],
        "reward": (batch.rewards * args.reward_scale)[None],
        # A destroyed agent's episode ends: its later actions change nothing.
        "done": (ended | ~after)[None].astype(np.float32),
        "valid": batch.valid[None].astype(np.float32),
    }
    stats = {}
    if ended.any():
        stats = {
            "explored": float(batch.explored[ended].mean()),
            "return": float(batch.episode_returns[ended].mean()),
        }
    return buffers, batch.last_values[None], stats


def ppo_loss(params: dict, batch: dict, args: Args) -> tuple[jax.Array, dict]:
    logits, value = network(params, batch["encoded"])
    logprobs = jax.nn.log_softmax(logits)
    logprob = jnp.take_along_axis(logprobs, batch["action"][:, None], axis=1)[:, 0]
    ratio = jnp.exp(logprob - batch["logprob"])
    advantage = batch["advantage"]
    policy_loss = jnp.maximum(
        -advantage * ratio, -advantage * jnp.clip(ratio, 1 - args.clip, 1 + args.clip)
    )
    value_loss = 0.5 * (value - batch["return"]) ** 2
    entropy = -(jnp.exp(logprobs) * logprobs).sum(axis=1)
    valid = batch["valid"]
    count = jnp.maximum(valid.sum(), 1.0)

    def mean(x: jax.Array) -> jax.Array:
        return (x * valid).sum() / count

    loss = (
        mean(policy_loss) - args.entropy_coef * mean(entropy) + args.value_coef * mean(value_loss)
    )
    return loss, {"policy": mean(policy_loss), "value": mean(value_loss), "entropy": mean(entropy)}


def make_optimizer(args: Args) -> optax.GradientTransformation:
    return optax.chain(
        optax.clip_by_global_norm(args.max_grad_norm),
        optax.inject_hyperparams(optax.adam)(learning_rate=args.learning_rate, eps=1e-5),
    )


def advantages_of(rollout: dict, next_value: jax.Array, args: Args) -> jax.Array:
    """GAE over the rollout's T steps (its second axis), from the last step back."""
    steps = [jnp.moveaxis(rollout[name], 1, 0) for name in ("reward", "value", "done")]
    following = jnp.concatenate([steps[1][1:], next_value[None]])

    def back(last: jax.Array, step: tuple) -> tuple[jax.Array, jax.Array]:
        reward, value, done, following = step
        delta = reward + args.gamma * following * (1 - done) - value
        last = delta + args.gamma * args.gae_lambda * (1 - done) * last
        return last, last

    advantage = jax.lax.scan(back, jnp.zeros_like(next_value), (*steps, following), reverse=True)
    return jnp.moveaxis(advantage[1], 0, 1)


def make_update(args: Args, optimizer: optax.GradientTransformation):
    """One compiled program: GAE, then every epoch's minibatches in a random order."""

    @jax.jit
    def update(params: dict, opt_state, rollout: dict, next_value: jax.Array, key: jax.Array):
        advantage = advantages_of(rollout, next_value, args)
        batch = {
            "encoded": rollout["encoded"],
            "action": rollout["action"],
            "logprob": rollout["logprob"],
            "return": advantage + rollout["value"],
            "valid": rollout["valid"],
            "advantage": advantage,
        }
        # (2, T, entries, ...) to one sample axis: a reshape of contiguous arrays, no copy.
        batch = jax.tree.map(lambda x: x.reshape(-1, *x.shape[3:]), batch)
        valid = batch["valid"]
        count = jnp.maximum(valid.sum(), 1.0)
        mean = (batch["advantage"] * valid).sum() / count
        std = jnp.sqrt((((batch["advantage"] - mean) * valid) ** 2).sum() / count)
        batch["advantage"] = (batch["advantage"] - mean) / (std + 1e-8)
        size = valid.shape[0]

        def minibatch(carry: tuple, indices: jax.Array) -> tuple[tuple, dict]:
            params, opt_state = carry
            part = jax.tree.map(lambda x: x[indices], batch)
            (_, stats), grads = jax.value_and_grad(ppo_loss, has_aux=True)(params, part, args)
            updates, opt_state = optimizer.update(grads, opt_state, params)
            return (optax.apply_updates(params, updates), opt_state), stats

        def epoch(carry: tuple, key: jax.Array) -> tuple[tuple, dict]:
            order = jax.random.permutation(key, size).reshape(args.minibatches, -1)
            return jax.lax.scan(minibatch, carry, order)

        keys = jax.random.split(key, args.epochs)
        (params, opt_state), stats = jax.lax.scan(epoch, (params, opt_state), keys)
        return params, opt_state, jax.tree.map(jnp.mean, stats)

    return update


def update_flops(params: dict, args: Args, samples: int) -> int:
    """The FLOPs of the updates on ``samples`` samples, as the MLP's multiply-adds: per sample
    and epoch, the forward's and about twice as many in the backward pass, two FLOPs each."""
    multiply_adds = sum(layer["w"].size for layer in (*params["torso"], params["policy"]))
    return 2 * 3 * multiply_adds * args.epochs * samples


def save_policy(params: dict, path: Path) -> None:
    """The weights as named arrays: torso_0_w, torso_0_b, ..., policy_w, value_b."""
    flat = {
        f"torso_{i}_{name}": v
        for i, layer in enumerate(params["torso"])
        for name, v in layer.items()
    }
    flat |= {
        f"{head}_{name}": params[head][name] for head in ("policy", "value") for name in ("w", "b")
    }
    np.savez(path, **{name: np.asarray(value) for name, value in flat.items()})


def load_policy(path: Path) -> dict:
    with np.load(path) as saved:
        layers = sorted(
            {name.rsplit("_", 1)[0] for name in saved.files if name.startswith("torso_")}
        )
        return {
            "torso": [
                {"w": jnp.asarray(saved[f"{n}_w"]), "b": jnp.asarray(saved[f"{n}_b"])}
                for n in layers
            ],
            "policy": {"w": jnp.asarray(saved["policy_w"]), "b": jnp.asarray(saved["policy_b"])},
            "value": {"w": jnp.asarray(saved["value_w"]), "b": jnp.asarray(saved["value_b"])},
        }


# ---------------------------------------------------------------------------- evaluation


def make_envs(num_worlds: int, args: Args, **options) -> gym.vector.VectorEnv:
    """The vector env of ``num_worlds`` worlds on maps of ``args.maps``. Its observations are
    its own reused buffers (``copy=False``): the loop copies what it keeps."""
    return gym.make_vec(
        ENV_ID,
        num_envs=num_worlds,
        vectorization_mode="vector_entry_point",
        maps=args.maps,
        max_episode_steps=args.episode_steps,
        copy=False,
        **options,
    )


def explored_fraction(view: StateView) -> np.ndarray:
    """Per world, the fraction of its cells explored."""
    return (view.explored_mask > EXPLORED).mean(axis=(1, 2))


def neighbourhood(cells: np.ndarray, radius: int) -> np.ndarray:
    """Per map, the cells within ``radius`` rows and columns of a marked one."""
    for _ in range(radius):
        padded = np.pad(cells, ((0, 0), (1, 1), (1, 1)))
        cells = np.zeros_like(cells)
        for dx in range(3):
            for dy in range(3):
                cells |= padded[:, dx : dx + scoutgrid.MAP_SIDE, dy : dy + scoutgrid.MAP_SIDE]
    return cells


def safely_completable(true_map: np.ndarray) -> np.ndarray:
    """Per map, whether its agents can see every cell without entering hazardous ground: every
    cell lies within three rows and columns of a cell of value 0 or less that the start reaches
    through such cells, moving to any of the eight neighbours (a move can cross a corner)."""
    safe = true_map <= 0
    reached = np.zeros_like(safe)
    reached[:, scoutgrid.MAP_SIDE // 2, scoutgrid.MAP_SIDE // 2] = True
    while True:
        grown = neighbourhood(reached, 1) & safe
        if np.array_equal(grown, reached):
            return neighbourhood(reached, 3).all(axis=(1, 2))
        reached = grown


def evaluate(envs: gym.vector.VectorEnv, choose, args: Args) -> dict:
    """One episode per world on the held-out maps, ``args.episode_steps`` steps long unless it
    ends sooner, with the actions ``choose(obs, view)`` returns; each world counts as it was
    when its episode ended (under NEXT_STEP the env resets it only at the next step). A world
    completes when its last cell is explored."""
    obs, infos = envs.reset(seed=EVAL_SEED)
    view = StateView(envs.unwrapped.core)
    initial_maps = view.true_map.copy()
    worlds = envs.num_envs // AGENTS
    explored = np.zeros(worlds)
    lost = np.zeros(worlds)
    completed_at = np.zeros(worlds)  # the step that completed the world, 0 if none did
    returns = np.zeros(envs.num_envs)
    running = np.ones(envs.num_envs, dtype=bool)
    for step in range(1, args.episode_steps + 1):
        obs, reward, terminated, truncated, infos = envs.step(choose(obs, view))
        returns += reward * running
        ended = (terminated | truncated) & running
        if ended.any():
            now = ended[::AGENTS]
            explored[now] = explored_fraction(view)[now]
            lost[now] = (~infos["alive"]).reshape(worlds, AGENTS).sum(axis=1)[now]
            completed_at[now & (explored == 1.0)] = step
            running &= ~ended
    completed = completed_at > 0
    safe = safely_completable(initial_maps)
    return {
        "explored": float(explored.mean()),
        "completed": float(completed.mean()),
        "steps_to_complete": float(completed_at[completed].mean()) if completed.any() else None,
        # The share of the maps that can be completed without entering hazardous ground, and
        # the share of those that were.
        "safely_completable": float(safe.mean()),
        "completed_of_safely_completable": float(completed[safe].mean()) if safe.any() else None,
        "lost": int(lost.sum()),
        "return": float(returns.mean()),
    }


def evaluate_policy(params: dict, envs: gym.vector.VectorEnv, args: Args, key: jax.Array) -> dict:
    """The learned policy's episodes, its actions sampled as in training."""

    def choose(obs: dict, view: StateView) -> np.ndarray:
        nonlocal key
        inputs = policy_input(obs, None if args.num_workers else view)
        headings, key = sample_headings(params, inputs, key)
        return np.asarray(headings)

    return evaluate(envs, choose, args)


def evaluate_baseline(policy, envs: gym.vector.VectorEnv, args: Args) -> dict:
    """The same episodes for a policy of scoutgrid.policies, which reads the worlds directly and
    returns one row of four (dx, dy) actions per world."""
    return evaluate(envs, lambda obs, view: policy(envs.unwrapped.core).reshape(-1, 2), args)


def describe(name: str, result: dict, agents: int) -> str:
    steps = result["steps_to_complete"]
    return (
        f"{name:>8} on held-out maps: explored {result['explored']:.1%}, "
        f"completed {result['completed']:.1%} (mean steps {steps or float('nan'):.0f}), "
        f"agents lost {result['lost']} / {agents}, return {result['return']:.1f}"
    )


def save_learning_curve(curve: list[dict], baselines: dict, args: Args, path: Path) -> None:
    from matplotlib.figure import Figure

    figure = Figure(figsize=(12.8, 3.6), layout="constrained")
    steps = [point["steps"] for point in curve]
    panels = (
        ("explored", "explored fraction"),
        ("completed", "episodes completed"),
        ("lost", f"agents lost of {AGENTS * args.eval_worlds}"),
    )
    for axes, (key, label) in zip(figure.subplots(1, len(panels)), panels):
        axes.plot(steps, [point[key] for point in curve], label="PPO", linewidth=2, marker=".")
        for (name, result), style in zip(baselines.items(), ("--", ":")):
            axes.axhline(
                result[key],
                linestyle=style,
                color="grey" if name == "random" else "black",
                label=name,
            )
        axes.set_xlabel("agent-steps of training")
        axes.set_ylabel(label)
        axes.grid(alpha=0.3)
    axes.legend(loc="upper right")
    figure.suptitle(
        f"PPO on held-out '{args.maps}' maps "
        f"({args.eval_worlds} worlds, {args.episode_steps} steps per episode)"
    )
    figure.savefig(path, dpi=100)


# ------------------------------------------------------------------------------ training


def train(args: Args) -> dict:
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    if not 0 <= args.seed < EVAL_SEED - 1:
        raise SystemExit(f"--seed must be in [0, {EVAL_SEED - 1}): the rest are held out")
    if args.num_worlds % 2 or (AGENTS * args.num_worlds * args.rollout_steps) % args.minibatches:
        raise SystemExit("--num-worlds must be even and a rollout split into equal minibatches")
    if args.overlap not in (0, 1) or (args.overlap and args.num_workers):
        raise SystemExit("--overlap must be 0 or 1, and 0 with --num-workers")
    if args.overlap:
        # The update runs on an XLA device of its own, so that it does not wait for the
        # rollout's inference (one device runs its programs one at a time); both share the cores.
        jax.config.update("jax_num_cpu_devices", 2)
    workers = None
    if args.num_workers:
        from scoutgrid.cluster import RolloutWorkers

        workers = RolloutWorkers(
            args.num_worlds,
            worker_policy,
            seed=args.seed,
            env_actions=headings_of,
            num_workers=args.num_workers,
            address=args.address or None,
            maps=args.maps,
            max_episode_steps=args.episode_steps,
            death_penalty=args.death_penalty,
        )
    halves = [
        make_envs(args.num_worlds // 2, args, death_penalty=args.death_penalty)
        for _ in range(0 if workers else 2)
    ]
    eval_envs = make_envs(args.eval_worlds, args)
    n = args.num_worlds // 2 * AGENTS  # entries per half
    agents = AGENTS * args.eval_worlds

    baselines = {
        "random": evaluate_baseline(RandomPolicy(args.seed), eval_envs, args),
        "frontier": evaluate_baseline(FrontierPolicy(), eval_envs, args),
    }
    for name, result in baselines.items():
        print(describe(name, result, agents))

    key = jax.random.PRNGKey(args.seed)
    key, init_key = jax.random.split(key)
    params = init_params(init_key, input_size(eval_envs), args.hidden)
    optimizer = make_optimizer(args)
    opt_state = optimizer.init(params)
    update = make_update(args, optimizer)
    # The parameters that the rollouts play: the latest, or under --overlap those of one update
    # before, as through the rollout workers.
    acting = params
    acting_device = jax.devices()[0]
    if args.overlap:
        update_device = jax.devices()[1]
        params, opt_state = jax.device_put((params, opt_state), update_device)

    # Per half: its env, the view of its worlds, its latest observation and the policy's
    # output for it (dispatched, perhaps not yet computed), and its episode bookkeeping.
    state = []
    for i, envs in enumerate(halves):
        obs, infos = envs.reset(seed=args.seed + i)
        view = StateView(envs.unwrapped.core)
        state.append(
            {
                "envs": envs,
                "view": view,
                "inputs": policy_input(obs, view),
                "alive": infos["alive"],
                "ended": np.zeros(n, dtype=bool),  # under NEXT_STEP the next step only resets
                "episode_return": np.zeros(n),
                "key": jax.random.fold_in(key, i),
            }
        )
    if workers is not None:
        workers.rollout_async(jax.device_get(params), args.rollout_steps)
    rollout = empty_rollout(eval_envs, args, n)
    train_stats = {"explored": float("nan"), "return": float("nan")}
    timers = dict.fromkeys(("env step", "policy inference", "update", "other"), 0.0)
    curve: list[dict] = []
    steps = 0
    budget = args.minutes * 60
    start = time.perf_counter()
    next_eval = 0
    # Evaluation draws its actions from keys of its own, so that how often it runs changes
    # nothing in training.
    key, eval_root = jax.random.split(key)
    training_seconds = 0.0
    timed_steps = 0
    compiled = False

    def elapsed() -> float:
        return time.perf_counter() - start

    while True:
        progress = steps / args.total_steps if args.total_steps else elapsed() / budget
        if steps >= next_eval or progress >= 1:
            eval_key = jax.random.fold_in(eval_root, steps)
            latest = jax.device_put(params, acting_device)
            result = evaluate_policy(latest, eval_envs, args, eval_key)
            curve.append({"steps": steps, **result})
            rate = timed_steps / training_seconds if training_seconds else 0.0
            print(
                f"{steps:>11,} agent-steps  {rate:>7,.0f} steps/s  "
                f"training: return {train_stats['return']:5.1f} "
                f"explored {train_stats['explored']:5.1%}  "
                f"held-out: explored {result['explored']:5.1%} "
                f"completed {result['completed']:5.1%} lost {result['lost']:4d} "
                f"return {result['return']:5.1f}",
                flush=True,
            )
            next_eval = (steps // args.eval_every + 1) * args.eval_every
            if progress >= 1:
                break
        loop_start = time.perf_counter()
        opt_state[1].hyperparams["learning_rate"] = args.learning_rate * max(0.0, 1.0 - progress)

        if workers is not None:
            tick = time.perf_counter()
            batch, next_value, stats = collect_through_workers(workers, params, args)
            timers["env step"] += time.perf_counter() - tick  # the workers' inference too
            train_stats = stats or train_stats
        else:
            host = {name: np.zeros((2, args.rollout_steps, n), np.float32) for name in HOST_FIELDS}
            for i, half in enumerate(state):
                rollout, half["headings"], _, half["key"] = act(
                    acting, half["inputs"], half["key"], rollout, i, 0
                )
            for t in range(args.rollout_steps):
                for i, half in enumerate(state):
                    tick = time.perf_counter()
                    headings = np.asarray(half["headings"])  # waits for the inference
                    tock = time.perf_counter()
                    timers["policy inference"] += tock - tick
                    obs, reward, terminated, truncated, infos = half["envs"].step(headings)
                    tick = time.perf_counter()
                    timers["env step"] += tick - tock
                    ended = terminated | truncated
                    host["reward"][i, t] = reward * args.reward_scale
                    # A destroyed agent's episode ends: its later actions change nothing.
                    host["done"][i, t] = ended | ~infos["alive"]
                    host["valid"][i, t] = half["alive"] & ~half["ended"]
                    half["episode_return"] += reward
                    if ended.any():
                        worlds = ended[::AGENTS]
                        train_stats = {
                            "explored": float(explored_fraction(half["view"])[worlds].mean()),
                            "return": float(half["episode_return"][ended].mean()),
                        }
                        half["episode_return"][ended] = 0.0
                    half["alive"], half["ended"] = infos["alive"], ended
                    half["inputs"] = policy_input(obs, half["view"])
                    # Runs while the other half steps; after the last step, only for its values.
                    rollout, half["headings"], half["value"], half["key"] = act(
                        acting, half["inputs"], half["key"], rollout, i, t + 1
                    )
                    timers["other"] += time.perf_counter() - tick
            batch = rollout | host
            next_value = jnp.stack([half["value"] for half in state])
        steps += args.rollout_steps * 2 * n

        tick = time.perf_counter()
        if args.overlap:
            # The last batch's update ran while this batch played: the loop waits for it (the
            # update's timer), its parameters play the next batch while this batch's runs.
            acting = jax.block_until_ready(jax.device_put(params, acting_device))
            inputs = jax.block_until_ready(jax.device_put((batch, next_value, key), update_device))
            params, opt_state, _ = update(params, opt_state, *inputs)
        else:
            params, opt_state, _ = update(params, opt_state, batch, next_value, key)
            acting = jax.block_until_ready(params)
        key = jax.random.split(key)[0]
        if compiled:  # the first rollout's times include compiling act and update: left out
            timers["update"] += time.perf_counter() - tick
            training_seconds += time.perf_counter() - loop_start
            timed_steps += args.rollout_steps * 2 * n
        else:
            timers = dict.fromkeys(timers, 0.0)
            compiled = True

    save_policy(params, out / "policy.npz")
    save_learning_curve(curve, baselines, args, out / "learning-curve.png")
    final = curve[-1]
    rate = timed_steps / training_seconds
    total = sum(timers.values())
    shares = {name: seconds / total for name, seconds in timers.items()}
    # Under --overlap the update's timer holds only the wait for it, which gives no FLOP rate.
    flop_rate = None if args.overlap else update_flops(params, args, timed_steps) / timers["update"]
    results = {
        "args": dataclasses.asdict(args),
        "final": final,
        "baselines": baselines,
        "curve": curve,
        "steps": steps,
        "rate": rate,
        "shares": shares,
        "update_flop_rate": flop_rate,
    }
    (out / "results.json").write_text(json.dumps(results, indent=1))
    print(
        f"throughput: {rate:,.0f} agent-steps/s over {training_seconds:.0f} s of training ("
        + ", ".join(f"{name} {share:.0%}" for name, share in shares.items())
        + (f"); the update at {flop_rate / 1e9:.0f} GFLOP/s" if flop_rate else "; overlapped)")
    )
    print(describe("PPO", final, agents))
    print(f"wrote {out / 'policy.npz'}, {out / 'learning-curve.png'} and {out / 'results.json'}")
    print(
        f"trained: explored {final['explored']:.1%} after {steps} steps at {rate:.0f} "
        f"agent-steps/s (random {baselines['random']['explored']:.1%}, "
        f"frontier {baselines['frontier']['explored']:.1%}), agents lost {final['lost']} "
        f"(frontier {baselines['frontier']['lost']})"
    )
    for envs in (*halves, eval_envs):
        envs.close()
    if workers is not None:
        workers.close()
    return results


def parse_args(argv: list[str] | None = None) -> Args:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for field in dataclasses.fields(Args):
        parser.add_argument(
            f"--{field.name.replace('_', '-')}", type=type(field.default), default=field.default
        )
    return Args(**vars(parser.parse_args(argv)))


if __name__ == "__main__":
    train(parse_args())
