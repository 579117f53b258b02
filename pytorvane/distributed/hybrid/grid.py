"""The process groups of one process on the hybrid data x pipe x bit grid."""

from pytorvane.distributed.configs import comm

__all__ = ["HybridParallelGrid"]


class HybridParallelGrid:
    """Manages process groups for 3D hybrid parallelism: builds the DP, PP and
    Bit sub-communicators from the 3D topology.

    Every process makes the same groups in the same order (every group of the
    grid, not only its own) without communicating. Rank lists are kept in the
    topology's order; only the pipeline neighbour ring is sorted by global rank.

    Example (run under ``PYTORVANE_USE_MPI=1 mpirun -n 2 python -m mpi4py example.py``)::

        from pytorvane.distributed.hybrid.grid import HybridParallelGrid
        from pytorvane.distributed.hybrid.topo import HybridTopology

        grid = HybridParallelGrid(HybridTopology(1, 1, 2))   # the job: one bit group of 2
        print(grid.global_rank, grid.stage_id, grid.bit_parallel_id, grid.bit_group)
    """

    def __init__(self, topology=None):
        self.global_rank = comm.get_rank()
        self.world_size = comm.get_world_size()
        if topology is None:
            raise RuntimeError("HybridParallelGrid requires an explicit HybridTopology")
        self._topo = topology
        self.data_parallel_size = topology.get_dim("data")
        self.pipe_parallel_size = topology.get_dim("pipe")
        self.bit_parallel_size = topology.get_dim("bit")
        coord = topology.get_coord(self.global_rank)
        self.data_parallel_id = coord.data
        self.pipe_parallel_id = coord.pipe
        self.bit_parallel_id = coord.bit
        self.stage_id = self.pipe_parallel_id
        self.is_first_stage = self.stage_id == 0
        self.is_last_stage = self.stage_id == self.pipe_parallel_size - 1
        self.is_bit_lead = self.bit_parallel_id == 0
        self._build_dp_groups()
        self._build_pp_groups()
        self._build_bit_groups()
        self._build_p2p_groups()

    def _axis_groups(self, outer_axis, outer_size, inner_axis, inner_size):
        """``(key, ranks, group)`` of every group along the third axis, keys ascending."""
        for a in range(outer_size):
            for b in range(inner_size):
                ranks = self._topo.filter_match(**{outer_axis: a, inner_axis: b})
                yield (a, b), ranks, comm.new_group(ranks=ranks)

    def _build_dp_groups(self):
        self.dp_proc_groups = {}
        self.dp_group_ranks = {}
        self.dp_group = []
        self.dp_proc_group = None
        for key, ranks, group in self._axis_groups("pipe", self.pipe_parallel_size, "bit", self.bit_parallel_size):
            self.dp_group_ranks[key] = ranks
            self.dp_proc_groups[key] = group
            if self.global_rank in ranks:
                self.dp_group = ranks
                self.dp_proc_group = group

    def _build_pp_groups(self):
        self.pp_proc_groups = {}
        self.pp_group = []
        self.pp_proc_group = None
        for key, ranks, group in self._axis_groups("data", self.data_parallel_size, "bit", self.bit_parallel_size):
            self.pp_proc_groups[key] = group
            if self.global_rank in ranks:
                self.pp_group = ranks
                self.pp_proc_group = group

    def _build_bit_groups(self):
        self.bit_proc_groups = {}
        self.bit_group_ranks = {}
        self.bit_group = []
        self.bit_proc_group = None
        for key, ranks, group in self._axis_groups("data", self.data_parallel_size, "pipe", self.pipe_parallel_size):
            self.bit_group_ranks[key] = ranks
            self.bit_proc_groups[key] = group
            if self.global_rank in ranks:
                self.bit_group = ranks
                self.bit_proc_group = group

    def _build_p2p_groups(self):
        self.p2p_next_rank = None
        self.p2p_prev_rank = None
        members = self._topo.filter_match(data=self.data_parallel_id, bit=self.bit_parallel_id)
        ring = sorted(list(members))
        idx = ring.index(self.global_rank)
        n = len(ring)
        self.p2p_next_rank = ring[(idx + 1) % n]
        self.p2p_prev_rank = ring[(idx - 1) % n]

    def stage_to_global(self, stage_id):
        """The global rank serving ``stage_id`` for this process's data and bit coordinates."""
        coord = self._topo.get_coord(self.global_rank)
        return self._topo.get_rank(data=coord.data, pipe=stage_id, bit=coord.bit)

    def get_collective_group_ranks(self):
        """Every DP and then every Bit group of more than one rank, as new lists."""
        result = [list(ranks) for ranks in self.dp_group_ranks.values() if len(ranks) > 1]
        result.extend(list(ranks) for ranks in self.bit_group_ranks.values() if len(ranks) > 1)
        return result

    def get_dp_group(self):
        return self.dp_group

    def get_dp_proc_group(self):
        return self.dp_proc_group

    def get_pp_group(self):
        return self.pp_group

    def get_pp_proc_group(self):
        return self.pp_proc_group

    def get_bit_group(self):
        return self.bit_group

    def get_bit_proc_group(self):
        return self.bit_proc_group

    def get_pipe_parallel_world_size(self):
        return self.pipe_parallel_size

    def get_data_parallel_world_size(self):
        return self.data_parallel_size

    def get_bit_parallel_world_size(self):
        return self.bit_parallel_size

    def topology(self):
        return self._topo
