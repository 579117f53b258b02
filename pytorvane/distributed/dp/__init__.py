"""Data-parallel wrappers: every process trains the same model on its own
shard of the data and the gradients are summed over the processes."""
