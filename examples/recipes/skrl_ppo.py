"""skrl's PPO (JAX) on the Gymnasium vector environment for a few seconds
(``make recipes-skrl``): every agent is one of skrl's environments.

``SAME_STEP`` autoreset: skrl reads no ``final_obs`` and treats every step as a transition, so
under ``NEXT_STEP`` it would train on the step that only resets a world. skrl flattens the dict
observation itself.
"""

import flax.linen as nn
import gymnasium
import jax.numpy as jnp
from gymnasium.vector import AutoresetMode
from skrl.agents.jax.ppo import PPO, PPO_CFG
from skrl.envs.wrappers.jax import wrap_env
from skrl.memories.jax import RandomMemory
from skrl.models.jax import DeterministicMixin, GaussianMixin, Model
from skrl.trainers.jax import SequentialTrainer

import scoutgrid  # noqa: F401  (registers the environment)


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


class Value(DeterministicMixin, Model):
    def __init__(self, observation_space, action_space, device=None, **kwargs):
        Model.__init__(
            self,
            observation_space=observation_space,
            action_space=action_space,
            device=device,
            **kwargs,
        )
        DeterministicMixin.__init__(self)

    @nn.compact
    def __call__(self, inputs, role):
        return nn.Dense(1)(nn.tanh(nn.Dense(64)(inputs["observations"]))), {}


env = wrap_env(
    gymnasium.make_vec(
        "scoutgrid/Explore-v0",
        num_envs=4,
        vectorization_mode="vector_entry_point",
        autoreset_mode=AutoresetMode.SAME_STEP,
        max_episode_steps=64,
    ),
    wrapper="gymnasium",
)
models = {
    "policy": Policy(env.observation_space, env.action_space, env.device),
    "value": Value(env.observation_space, env.action_space, env.device),
}
for role, model in models.items():
    model.init_state_dict(role=role)
agent = PPO(
    models=models,
    memory=RandomMemory(memory_size=32, num_envs=env.num_envs, device=env.device),
    observation_space=env.observation_space,
    action_space=env.action_space,
    device=env.device,
    cfg=PPO_CFG(rollouts=32, learning_epochs=2, mini_batches=2),
)
SequentialTrainer(
    env=env, agents=agent, cfg={"timesteps": 160, "headless": True, "disable_progressbar": True}
).train()
print(f"skrl PPO: {env.num_envs} agents trained for 160 steps")
env.close()
