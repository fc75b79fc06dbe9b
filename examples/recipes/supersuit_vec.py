"""SuperSuit over the PettingZoo environment (``make recipes-supersuit``): the scouts as a
Gymnasium-style vector environment, with worker processes, as parameter-sharing trainers take
them. ``destroyed_agents="stay"`` keeps the agent set constant, which SuperSuit requires."""

import numpy as np
import supersuit

from scoutgrid.parallel_env import ExploreParallelEnv

env = ExploreParallelEnv(max_episode_steps=32, destroyed_agents="stay")
vector = supersuit.pettingzoo_env_to_vec_env_v1(env)
# Two copies of the world in two worker processes: eight agents in one batch.
batch = supersuit.concat_vec_envs_v1(vector, 2, num_cpus=2, base_class="gymnasium")
observations, infos = batch.reset(seed=0)
for _ in range(40):
    actions = np.stack([batch.action_space.sample() for _ in range(batch.num_envs)])
    observations, rewards, terminations, truncations, infos = batch.step(actions)
print(f"supersuit: {batch.num_envs} agents stepped 40 times, last rewards {np.round(rewards, 2)}")
batch.close()
