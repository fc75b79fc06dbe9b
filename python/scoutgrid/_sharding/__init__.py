"""One batch split over the actors of a Ray cluster, each holding a contiguous block of it:
``ranges`` says what a block that starts at item lo needs to behave as those items of the whole
batch (no Ray), ``group`` connects, places, calls and diagnoses the actors, and the shards and
``sharded_worlds`` serve the two faces, ``scoutgrid.cluster`` and
``scoutgrid.sharded_vector_env``."""
