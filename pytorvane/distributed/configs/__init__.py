"""Configuration-level modules of distributed training: the module-level
collective API over one controller per process (``comm``, which needs a
build with NCCL) and the training-engine configuration keys (``constants``).
Neither is imported here: each is loaded on its own."""
