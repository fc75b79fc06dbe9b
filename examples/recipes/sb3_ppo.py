"""Stable-Baselines3's PPO on scoutgrid through ``scoutgrid.sb3.ExploreSB3VecEnv`` for a few
seconds (``make recipes-sb3``): every agent is one of SB3's environments."""

from stable_baselines3 import PPO

from scoutgrid.sb3 import ExploreSB3VecEnv

env = ExploreSB3VecEnv(4, max_episode_steps=64)
env.seed(0)
model = PPO("MultiInputPolicy", env, n_steps=64, batch_size=256, n_epochs=2, seed=0, verbose=0)
model.learn(total_timesteps=4 * 4 * 64 * 3)
episodes = list(model.ep_info_buffer)
assert episodes, "no episode statistics reached SB3"
mean_return = sum(episode["r"] for episode in episodes) / len(episodes)
print(f"sb3 PPO: {len(episodes)} episodes, mean return {mean_return:.2f}")
env.close()
