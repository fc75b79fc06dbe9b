"""What several test files share: helpers for states and scripts, the batch sizes that reach each
loop of the core, the plain observation reference, and the scripts that the digest and vector
path tests run in processes of their own."""
