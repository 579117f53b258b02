"""Pipeline parallelism: the instruction vocabulary of pipeline schedules."""
