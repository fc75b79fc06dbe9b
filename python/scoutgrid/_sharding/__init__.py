"""One batch split over the actors of a Ray cluster, each holding a contiguous block of it:
``ranges`` says what a block that starts at item lo needs to behave as those items of the whole
batch (no Ray), ``group`` connects, places, calls and diagnoses the actors, ``pieces`` and
``step_channel`` carry their arrays, and the shards, ``sharded_worlds`` and the rollout workers
serve the faces, ``scoutgrid.cluster`` and ``scoutgrid.sharded_vector_env``."""
