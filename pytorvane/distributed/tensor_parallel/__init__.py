"""Linear layers whose weights are split over the processes of a job."""

from pytorvane.distributed.tensor_parallel.layers import (
    ColumnParallelLinear,
    RowParallelLinear,
    cpl_fw_v2,
    rpl_fw_v2,
)

__all__ = ["RowParallelLinear", "ColumnParallelLinear", "rpl_fw_v2", "cpl_fw_v2"]
