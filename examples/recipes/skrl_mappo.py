"""skrl's IPPO and MAPPO (JAX) on the PettingZoo environment for a few seconds each
(``make recipes-skrl``).

skrl indexes every possible agent at every step, so the destroyed scouts stay in the episode
(``destroyed_agents="stay"``); MAPPO's critics read the world's global state, ``state()``.
"""

import dataclasses

import flax.linen as nn
import jax.numpy as jnp
from skrl.envs.wrappers.jax import wrap_env
from skrl.memories.jax import RandomMemory
from skrl.models.jax import DeterministicMixin, GaussianMixin, Model
from skrl.multi_agents.jax.ippo import IPPO, IPPO_CFG
from skrl.multi_agents.jax.mappo import MAPPO, MAPPO_CFG
from skrl.trainers.jax import SequentialTrainer

from scoutgrid.parallel_env import ExploreParallelEnv


class Policy(GaussianMixin, Model):
    def __init__(self, observation_space, action_space, device=None, **kwargs):
        Model.__init__(
            self,
            observation_space=observation_space,
            action_space=action_space,
            device=device,
            **kwargs,
        )
        GaussianMixin.__init__(self)

    @nn.compact
    def __call__(self, inputs, role):
        hidden = nn.tanh(nn.Dense(64)(inputs["observations"]))
        log_std = self.param("log_std", lambda _: jnp.zeros(self.num_actions))
        return nn.Dense(self.num_actions)(hidden), {"log_std": log_std}


def critic(reads):
    """A critic of the agent's own observation (IPPO, ``"observations"``) or of the world's
    global state (MAPPO, ``"states"``)."""

    class Value(DeterministicMixin, Model):
        def __init__(self, observation_space, state_space, action_space, device=None, **kwargs):
            Model.__init__(
                self,
                observation_space=observation_space,
                state_space=state_space,
                action_space=action_space,
                device=device,
                **kwargs,
            )
            DeterministicMixin.__init__(self)

        @nn.compact
        def __call__(self, inputs, role):
            return nn.Dense(1)(nn.tanh(nn.Dense(64)(inputs[reads]))), {}

    return Value


def per_agent(cfg, agents):
    """skrl 2.1 refuses a setting left at its default empty dict (it takes it for a dict of
    agents that lacks some), so each such setting gets one empty dict per agent."""
    for field in dataclasses.fields(cfg):
        if getattr(cfg, field.name) == {}:
            setattr(cfg, field.name, {agent: {} for agent in agents})
    return cfg


def train(algorithm, cfg, critic):
    env = wrap_env(ExploreParallelEnv(max_episode_steps=64, destroyed_agents="stay"))
    models, memories = {}, {}
    for agent in env.possible_agents:
        observations, actions = env.observation_spaces[agent], env.action_spaces[agent]
        states = env.state_spaces[agent]
        models[agent] = {
            "policy": Policy(observations, actions, env.device),
            "value": critic(observations, states, actions, env.device),
        }
        for role, model in models[agent].items():
            model.init_state_dict(role=role)
        memories[agent] = RandomMemory(memory_size=32, num_envs=env.num_envs, device=env.device)
    agents = algorithm(
        possible_agents=env.possible_agents,
        models=models,
        memories=memories,
        observation_spaces=env.observation_spaces,
        state_spaces=env.state_spaces,
        action_spaces=env.action_spaces,
        device=env.device,
        cfg=per_agent(cfg, env.possible_agents),
    )
    trainer_cfg = {"timesteps": 96, "headless": True, "disable_progressbar": True}
    SequentialTrainer(env=env, agents=agents, cfg=trainer_cfg).train()
    print(f"skrl {algorithm.__name__}: {len(env.possible_agents)} scouts trained for 96 steps")
    env.close()


train(IPPO, IPPO_CFG(rollouts=32, learning_epochs=2, mini_batches=2), critic("observations"))
train(MAPPO, MAPPO_CFG(rollouts=32, learning_epochs=2, mini_batches=2), critic("states"))
