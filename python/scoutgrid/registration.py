"""Registration of the exploration task with Gymnasium, without importing Gymnasium ourselves.

Gymnasium 1.x no longer loads registrations from package entry points, so ``import scoutgrid``
registers the task itself: at once if Gymnasium is already imported, otherwise right after
Gymnasium's own import finishes. Gymnasium stays an optional extra and is never imported on
``scoutgrid``'s account.
"""

import importlib.abc
import importlib.machinery
import importlib.util
import sys
from collections.abc import Sequence
from types import ModuleType
from typing import TYPE_CHECKING, Any, NoReturn

from scoutgrid._episodes.checks import MAX_EPISODE_STEPS

if TYPE_CHECKING:
    from scoutgrid.gym_env import ExploreVectorEnv

__all__ = [
    "ENV_ID",
    "MAX_EPISODE_STEPS",
    "make_vector_env",
    "refuse_single_environment",
    "register_when_gymnasium_is_imported",
    "register_with_gymnasium",
]

ENV_ID = "scoutgrid/Explore-v0"
VECTOR_ENTRY_POINT = "scoutgrid.registration:make_vector_env"
SINGLE_ENTRY_POINT = "scoutgrid.registration:refuse_single_environment"


def register_with_gymnasium() -> None:
    """Enter the task in Gymnasium's registry; Gymnasium must be imported already."""
    import gymnasium

    if ENV_ID not in gymnasium.registry:
        gymnasium.register(
            id=ENV_ID,
            entry_point=SINGLE_ENTRY_POINT,
            vector_entry_point=VECTOR_ENTRY_POINT,
            max_episode_steps=MAX_EPISODE_STEPS,
        )


def make_vector_env(
    num_envs: int = 1,
    *,
    num_shards: int | None = None,
    address: str | None = None,
    **options: Any,
) -> "ExploreVectorEnv":
    """What ``gymnasium.make_vec`` builds: an ``ExploreVectorEnv`` of ``num_envs`` worlds, or,
    given ``num_shards`` or ``address``, a ``ShardedExploreVectorEnv`` with its worlds spread
    over that many shards of the Ray cluster at that address (``scoutgrid[ray]``)."""
    if num_shards is None and address is None:
        from scoutgrid.gym_env import ExploreVectorEnv

        return ExploreVectorEnv(num_envs, **options)
    from scoutgrid.sharded_vector_env import ShardedExploreVectorEnv

    return ShardedExploreVectorEnv(num_envs, num_shards=num_shards, address=address, **options)


def refuse_single_environment(**kwargs: object) -> NoReturn:
    """What ``gymnasium.make`` builds: nothing, with a pointer to the vector environment.

    A world holds four agents, which a single-agent ``Env`` cannot hold; one world is
    ``make_vec`` with ``num_envs=1``, or the PettingZoo environment.
    """
    import gymnasium

    raise gymnasium.error.Error(
        f"{ENV_ID} is a vector environment with one batch entry per agent: create it with "
        f"gymnasium.make_vec({ENV_ID!r}, num_envs=N, vectorization_mode='vector_entry_point'), "
        "or use scoutgrid.ExploreParallelEnv for one world as a PettingZoo environment"
    )


class _RegisterAfterGymnasiumImport(importlib.abc.MetaPathFinder):
    """Finds ``gymnasium`` through the other finders and registers the task once it has run."""

    def find_spec(
        self,
        fullname: str,
        path: Sequence[str] | None,
        target: ModuleType | None = None,
    ) -> importlib.machinery.ModuleSpec | None:
        if fullname != "gymnasium":
            return None
        sys.meta_path.remove(self)
        found = importlib.util.find_spec(fullname)
        if found is None or found.loader is None:
            return found
        execute = found.loader.exec_module

        def execute_then_register(module: ModuleType) -> None:
            execute(module)
            register_with_gymnasium()

        found.loader.exec_module = execute_then_register  # type: ignore[method-assign]
        return found


def register_when_gymnasium_is_imported() -> None:
    if "gymnasium" in sys.modules:
        register_with_gymnasium()
    elif not any(isinstance(finder, _RegisterAfterGymnasiumImport) for finder in sys.meta_path):
        sys.meta_path.insert(0, _RegisterAfterGymnasiumImport())
