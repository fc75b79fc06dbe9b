"""SuperSuit's observation wrappers over the PettingZoo environment's flat format
(``make recipes-supersuit``): the last four observations stacked, then scaled into [0, 1] by the
space's finite bounds, and the scouts as one vector environment."""

import numpy as np
import supersuit

from scoutgrid.parallel_env import ExploreParallelEnv

env = ExploreParallelEnv(max_episode_steps=32, destroyed_agents="stay", observation_format="flat")
env = supersuit.frame_stack_v1(env, 4)  # (374,) -> (1496,): four observations side by side
env = supersuit.normalize_obs_v0(env)  # needs finite bounds, which every channel has
vector = supersuit.pettingzoo_env_to_vec_env_v1(env)
batch = supersuit.concat_vec_envs_v1(vector, 2, num_cpus=0, base_class="gymnasium")
observations, infos = batch.reset(seed=0)
for _ in range(40):
    actions = np.stack([batch.action_space.sample() for _ in range(batch.num_envs)])
    observations, rewards, terminations, truncations, infos = batch.step(actions)
    assert observations.shape == (batch.num_envs, 4 * 374)
    assert ((observations >= 0.0) & (observations <= 1.0)).all()
print(
    f"supersuit: frame_stack_v1 and normalize_obs_v0 on the flat format, {batch.num_envs} agents, "
    f"observations of {observations.shape[1]} values in [0, 1]"
)
batch.close()
