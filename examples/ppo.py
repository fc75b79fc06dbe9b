"""PPO on scoutgrid's Gymnasium vector env, on the CPU with JAX: one file, one training loop.

Every agent is one batch entry of the vector env (agent k of world e at entry 4 e + k) and one
policy is shared by all of them. The policy picks one of eight headings from the agent's
observation: an MLP over the flattened grid crop and the features, with a policy head and a
value head on a shared torso. The rollout is clipped PPO with GAE; an agent's transitions
after it is destroyed, and the step that an ended world spends being reset, are masked out.

    python examples/ppo.py --minutes 3          # or: make train TRAIN_ARGS="--minutes 3"

Every episode of every world runs on a new map of the ``--maps`` family, which the env draws
from the seed of its last seeded reset, the world and the episode's number. Training seeds its
env with ``--seed`` and evaluation with ``EVAL_SEED``, so the held-out maps come from a seed
that training never draws from. The learned policy, the random policy and the frontier policy
play one episode per world on the same held-out maps, from the same seed. It writes
train-out/policy.npz and train-out/learning-curve.png and ends with the line
``trained: explored X% after N steps (random Y%, frontier Z%)``.
"""

import os

# The environment's OpenMP workers and XLA's thread pool share the cores. OpenMP workers that
# spin after each step hold cores that inference and the update need, so here they sleep at
# once. The OpenMP runtime reads this when scoutgrid loads, hence before the imports below.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import argparse
import dataclasses
import time
from pathlib import Path

import gymnasium as gym
import jax
import jax.numpy as jnp
import numpy as np
import optax

import scoutgrid  # registers scoutgrid/Explore-v0
from scoutgrid import StateView
from scoutgrid.layout import EXPLORED_THRESHOLD
from scoutgrid.observations import ObservationBuilder
from scoutgrid.policies import FrontierPolicy, RandomPolicy


@dataclasses.dataclass
class Args:
    minutes: float = 10.0  # wall-time budget of training, evaluations included
    total_steps: int = 0  # stop after this many agent-steps instead, if not 0
    seed: int = 1
    maps: str = "open"  # map family of every episode, a family of scoutgrid.maps
    num_worlds: int = 128  # four agents each: batches of 512 entries
    episode_steps: int = 300  # episodes (training and evaluation) end after this many steps
    rollout_steps: int = 64  # steps per entry between updates
    learning_rate: float = 3e-4  # annealed linearly to 0 over the budget
    gamma: float = 0.99
    gae_lambda: float = 0.95
    epochs: int = 4
    minibatches: int = 4
    clip: float = 0.2
    entropy_coef: float = 0.01
    value_coef: float = 0.5
    max_grad_norm: float = 0.5
    reward_scale: float = 0.1  # a revealed cell pays 1
    death_penalty: float = -40.0  # in training; evaluation keeps the env's own, -20
    hidden: int = 128
    eval_worlds: int = 256
    eval_every: float = 30.0  # seconds of training between evaluations on held-out maps
    out: str = "train-out"


# The policy's eight actions: unit headings around the compass (the world moves an agent along
# its heading by a distance that the terrain sets, whatever the action's length).
_ANGLES = 2 * np.pi * np.arange(8) / 8
HEADINGS = np.stack([np.cos(_ANGLES), np.sin(_ANGLES)], axis=1).astype(np.float32)
ENV_ID = "scoutgrid/Explore-v0"
# The evaluation env's seed: its maps (drawn from its seed) are none of training's, whose seed
# must lie below it, and its worlds' generators (seeded EVAL_SEED + world) are none of them.
EVAL_SEED = 2**31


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


def forward(params: dict, grid: jax.Array, features: jax.Array) -> tuple[jax.Array, jax.Array]:
    """Logits over the headings and the value of every entry."""
    x = jnp.concatenate([grid.reshape(grid.shape[0], -1), features], axis=1)
    for layer in params["torso"]:
        x = jax.nn.relu(x @ layer["w"] + layer["b"])
    logits = x @ params["policy"]["w"] + params["policy"]["b"]
    value = x @ params["value"]["w"] + params["value"]["b"]
    return logits, value[:, 0]


@jax.jit
def act(params: dict, grid: jax.Array, features: jax.Array, key: jax.Array):
    logits, value = forward(params, grid, features)
    action = jax.random.categorical(key, logits)
    logprob = jnp.take_along_axis(jax.nn.log_softmax(logits), action[:, None], axis=1)[:, 0]
    return action, logprob, value


def ppo_loss(params: dict, batch: dict, args: Args) -> tuple[jax.Array, dict]:
    logits, value = forward(params, batch["grid"], batch["features"])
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


def make_update(args: Args, optimizer: optax.GradientTransformation):
    @jax.jit
    def update(params: dict, opt_state, batch: dict):
        (_, stats), grads = jax.value_and_grad(ppo_loss, has_aux=True)(params, batch, args)
        updates, opt_state = optimizer.update(grads, opt_state, params)
        return optax.apply_updates(params, updates), opt_state, stats

    return update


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


def explored_fraction(envs: gym.vector.VectorEnv) -> np.ndarray:
    """Per world, the fraction of its cells explored."""
    view = StateView(envs.unwrapped.core)
    return (view.explored_mask > EXPLORED_THRESHOLD).mean(axis=(1, 2))


def evaluate(envs: gym.vector.VectorEnv, choose, args: Args) -> dict:
    """One episode per world on the held-out maps, ``args.episode_steps`` steps long unless it
    ends sooner, with the actions ``choose(obs)`` returns; each world counts as it was when its
    episode ended (under NEXT_STEP the env resets it only at the next step)."""
    obs, infos = envs.reset(seed=EVAL_SEED)
    worlds = envs.num_envs // scoutgrid.NUM_AGENTS
    explored = np.zeros(worlds)
    lost = np.zeros(worlds)
    returns = np.zeros(envs.num_envs)
    running = np.ones(envs.num_envs, dtype=bool)
    for _ in range(args.episode_steps):
        obs, reward, terminated, truncated, infos = envs.step(choose(obs))
        returns += reward * running
        ended = (terminated | truncated) & running
        if ended.any():
            now = ended[:: scoutgrid.NUM_AGENTS]
            explored[now] = explored_fraction(envs)[now]
            lost[now] = (~infos["alive"]).reshape(worlds, scoutgrid.NUM_AGENTS).sum(axis=1)[now]
            running &= ~ended
    return {
        "explored": float(explored.mean()),
        "return": float(returns.mean()),
        "lost": int(lost.sum()),
    }


def evaluate_policy(params: dict, envs: gym.vector.VectorEnv, args: Args, key: jax.Array) -> dict:
    """The learned policy's episodes, its actions sampled."""

    def choose(obs: dict) -> np.ndarray:
        nonlocal key
        key, subkey = jax.random.split(key)
        action, _, _ = act(params, obs["grid"], obs["features"], subkey)
        return HEADINGS[np.asarray(action)]

    return evaluate(envs, choose, args)


def evaluate_baseline(policy, envs: gym.vector.VectorEnv, args: Args) -> dict:
    """The same episodes for a policy of scoutgrid.policies, which reads the worlds directly and
    returns one row of four (dx, dy) actions per world."""
    return evaluate(envs, lambda obs: policy(envs.unwrapped.core).reshape(-1, 2), args)


def save_learning_curve(curve: list[dict], baselines: dict, args: Args, path: Path) -> None:
    from matplotlib.figure import Figure

    figure = Figure(figsize=(9.6, 3.6), layout="constrained")
    steps = [point["steps"] for point in curve]
    for axes, key, label in zip(
        figure.subplots(1, 2), ("explored", "return"), ("explored fraction", "return per agent")
    ):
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
    axes.legend(loc="lower right")
    figure.suptitle(
        f"PPO on held-out '{args.maps}' maps "
        f"({args.eval_worlds} worlds, {args.episode_steps} steps per episode)"
    )
    figure.savefig(path, dpi=100)


# ------------------------------------------------------------------------------ training


def train(args: Args) -> dict:
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    if not 0 <= args.seed < EVAL_SEED:
        raise SystemExit(f"--seed must be in [0, {EVAL_SEED}): the rest are held out")
    envs = make_envs(args.num_worlds, args, death_penalty=args.death_penalty)
    eval_envs = make_envs(args.eval_worlds, args)
    n = envs.num_envs
    grid_shape = envs.single_observation_space["grid"].shape
    n_features = envs.single_observation_space["features"].shape[0]

    baselines = {
        "random": evaluate_baseline(RandomPolicy(args.seed), eval_envs, args),
        "frontier": evaluate_baseline(FrontierPolicy(), eval_envs, args),
    }
    for name, result in baselines.items():
        print(
            f"{name:>8} on held-out maps: explored {result['explored']:.1%}, "
            f"return {result['return']:.1f}, agents lost {result['lost']} / {4 * args.eval_worlds}"
        )

    key = jax.random.PRNGKey(args.seed)
    key, init_key = jax.random.split(key)
    params = init_params(init_key, int(np.prod(grid_shape)) + n_features, args.hidden)
    optimizer = make_optimizer(args)
    opt_state = optimizer.init(params)
    update = make_update(args, optimizer)

    shuffle = np.random.default_rng(args.seed)
    T = args.rollout_steps
    grids = np.zeros((T, n, *grid_shape), dtype=np.float32)
    features = np.zeros((T, n, n_features), dtype=np.float32)
    actions = np.zeros((T, n), dtype=np.int32)
    logprobs = np.zeros((T, n), dtype=np.float32)
    values = np.zeros((T, n), dtype=np.float32)
    rewards = np.zeros((T, n), dtype=np.float32)
    dones = np.zeros((T, n), dtype=np.float32)  # the agent's episode ended with this transition
    valid = np.zeros((T, n), dtype=np.float32)  # the agent was alive and its action was taken

    obs, infos = envs.reset(seed=args.seed)
    # The env step includes building the observation; to tell the two apart, the observation of
    # the current state is built once more per rollout, by a builder of its own, and timed.
    observe = ObservationBuilder(envs.unwrapped.core)
    observation_samples: list[float] = []
    ended = np.zeros(n, dtype=bool)  # under NEXT_STEP, the next step only resets these
    episode_return = np.zeros(n)
    train_stats = {"explored": float("nan"), "return": float("nan")}
    timers = dict.fromkeys(("env step", "policy inference", "update", "other"), 0.0)
    curve: list[dict] = []
    steps = 0
    budget = args.minutes * 60
    start = time.perf_counter()
    last_eval = -np.inf
    training_seconds = 0.0

    def elapsed() -> float:
        return time.perf_counter() - start

    while True:
        progress = steps / args.total_steps if args.total_steps else elapsed() / budget
        if elapsed() - last_eval >= args.eval_every or progress >= 1:
            key, eval_key = jax.random.split(key)
            result = evaluate_policy(params, eval_envs, args, eval_key)
            curve.append({"steps": steps, **result})
            rate = steps / training_seconds if training_seconds else 0.0
            print(
                f"{steps:>11,} agent-steps  {rate:>7,.0f} steps/s  "
                f"training: return {train_stats['return']:5.1f} "
                f"explored {train_stats['explored']:5.1%}  "
                f"held-out: return {result['return']:5.1f} explored {result['explored']:5.1%} "
                f"lost {result['lost']:4d}",
                flush=True,
            )
            last_eval = elapsed()
            if progress >= 1:
                break
        loop_start = time.perf_counter()
        opt_state[1].hyperparams["learning_rate"] = args.learning_rate * max(0.0, 1.0 - progress)

        for t in range(T):
            tick = time.perf_counter()
            # The env's observation buffers are overwritten by the next step: copied here, and
            # the policy reads the copies.
            grids[t] = obs["grid"]
            features[t] = obs["features"]
            valid[t] = infos["alive"] & ~ended
            key, subkey = jax.random.split(key)
            tock = time.perf_counter()
            timers["other"] += tock - tick
            action, logprob, value = act(params, grids[t], features[t], subkey)
            actions[t], logprobs[t], values[t] = action, logprob, value
            tick = time.perf_counter()
            timers["policy inference"] += tick - tock
            obs, reward, terminated, truncated, infos = envs.step(HEADINGS[actions[t]])
            tock = time.perf_counter()
            timers["env step"] += tock - tick
            rewards[t] = reward * args.reward_scale
            episode_return += reward
            ended = terminated | truncated
            # A destroyed agent's episode ends: its later actions change nothing.
            dones[t] = ended | ~infos["alive"]
            if ended.any():
                worlds = ended[:: scoutgrid.NUM_AGENTS]
                train_stats = {
                    "explored": float(explored_fraction(envs)[worlds].mean()),
                    "return": float(episode_return[ended].mean()),
                }
                episode_return[ended] = 0.0
            timers["other"] += time.perf_counter() - tock
        steps += T * n
        tick = time.perf_counter()
        observe()
        observation_samples.append(time.perf_counter() - tick)

        tick = time.perf_counter()
        _, _, next_value = act(params, obs["grid"], obs["features"], key)
        next_value = np.asarray(next_value)
        advantages = np.zeros((T, n), dtype=np.float32)
        last = np.zeros(n, dtype=np.float32)
        for t in reversed(range(T)):
            following = next_value if t == T - 1 else values[t + 1]
            delta = rewards[t] + args.gamma * following * (1 - dones[t]) - values[t]
            last = delta + args.gamma * args.gae_lambda * (1 - dones[t]) * last
            advantages[t] = last
        returns = advantages + values
        mask = valid.reshape(-1) > 0
        flat_adv = advantages.reshape(-1)
        flat_adv = (flat_adv - flat_adv[mask].mean()) / (flat_adv[mask].std() + 1e-8)
        batch = {
            "grid": grids.reshape(T * n, *grid_shape),
            "features": features.reshape(T * n, n_features),
            "action": actions.reshape(-1),
            "logprob": logprobs.reshape(-1),
            "advantage": flat_adv,
            "return": returns.reshape(-1),
            "valid": valid.reshape(-1),
        }
        size = T * n // args.minibatches
        for _ in range(args.epochs):
            order = shuffle.permutation(T * n)
            for i in range(args.minibatches):
                indices = order[i * size : (i + 1) * size]
                params, opt_state, _ = update(
                    params, opt_state, {k: v[indices] for k, v in batch.items()}
                )
        jax.block_until_ready(params)
        timers["update"] += time.perf_counter() - tick
        training_seconds += time.perf_counter() - loop_start

    observation_seconds = float(np.mean(observation_samples)) * (steps // n)
    observation_seconds = min(observation_seconds, timers["env step"])
    timers["env step"] -= observation_seconds
    timers = {
        "env step": timers["env step"],
        "observation": observation_seconds,
        **{k: v for k, v in timers.items() if k != "env step"},
    }

    save_policy(params, out / "policy.npz")
    save_learning_curve(curve, baselines, args, out / "learning-curve.png")
    final = curve[-1]
    rate = steps / training_seconds
    total = sum(timers.values())
    print(
        f"throughput: {rate:,.0f} agent-steps/s over {training_seconds:.0f} s of training ("
        + ", ".join(f"{name} {seconds / total:.0%}" for name, seconds in timers.items())
        + ")"
    )
    print(
        f"held-out agents lost: PPO {final['lost']}, random {baselines['random']['lost']}, "
        f"frontier {baselines['frontier']['lost']} of {4 * args.eval_worlds}; "
        f"return per agent: PPO {final['return']:.1f}, random {baselines['random']['return']:.1f}, "
        f"frontier {baselines['frontier']['return']:.1f}"
    )
    print(f"wrote {out / 'policy.npz'} and {out / 'learning-curve.png'}")
    print(
        f"trained: explored {final['explored']:.1%} after {steps} steps "
        f"(random {baselines['random']['explored']:.1%}, "
        f"frontier {baselines['frontier']['explored']:.1%})"
    )
    envs.close()
    eval_envs.close()
    return {
        "final": final,
        "baselines": baselines,
        "curve": curve,
        "steps": steps,
        "rate": rate,
        "timers": timers,
    }


def parse_args(argv: list[str] | None = None) -> Args:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for field in dataclasses.fields(Args):
        parser.add_argument(
            f"--{field.name.replace('_', '-')}", type=type(field.default), default=field.default
        )
    return Args(**vars(parser.parse_args(argv)))


if __name__ == "__main__":
    train(parse_args())
