"""The topology and the process grid of hybrid training, built for every rank
of the three grids in one process (the facade takes the rank from RANK and
the world from WORLD_SIZE without MPI; making groups is local)."""

import itertools

import pytest

from pytorvane.distributed.configs import comm
from pytorvane.distributed.hybrid import grid as grid_module
from pytorvane.distributed.hybrid.grid import HybridParallelGrid
from pytorvane.distributed.hybrid.topo import HybridTopology

GRIDS = [(2, 1, 2), (1, 2, 2), (2, 2, 2), (1, 1, 1), (3, 2, 1)]


def coords(dp, pp, bit):
    """Global rank -> (data, pipe, bit), the bit coordinate fastest."""
    return {(d * pp + p) * bit + b: (d, p, b) for d, p, b in itertools.product(range(dp), range(pp), range(bit))}


def build(monkeypatch, rank, world, topology):
    monkeypatch.setenv("RANK", str(rank))
    monkeypatch.setenv("WORLD_SIZE", str(world))
    calls = []
    real = comm.new_group
    monkeypatch.setattr(grid_module.comm, "new_group", lambda ranks=None: calls.append(list(ranks)) or real(ranks=ranks))
    return HybridParallelGrid(topology), calls


@pytest.mark.parametrize("dims", GRIDS)
def test_topology_places_the_bit_coordinate_fastest(dims):
    topo = HybridTopology(*dims)
    table = coords(*dims)
    assert [topo.get_dim(a) for a in ("data", "pipe", "bit")] == list(dims)
    for rank, (d, p, b) in table.items():
        assert tuple(topo.get_coord(rank)) == (d, p, b)
        c = topo.get_coord(rank)
        assert (c.data, c.pipe, c.bit) == (d, p, b)
        assert topo.get_rank(data=d, pipe=p, bit=b) == rank
        assert rank % dims[2] == b  # the documented bit rank
    assert topo.filter_match(data=0, bit=0) == sorted(r for r, c in table.items() if c[0] == 0 and c[2] == 0)
    assert "data=%d, pipe=%d, bit=%d" % dims in str(topo)
    for bad in [lambda: topo.get_dim("tensor"), lambda: topo.get_coord(len(table)), lambda: topo.get_rank(0, dims[1], 0),
                lambda: topo.filter_match(model=0)]:
        with pytest.raises(ValueError):
            bad()


@pytest.mark.parametrize("dims", GRIDS)
def test_groups_neighbours_and_collective_list(monkeypatch, dims):
    dp, pp, bit = dims
    table = coords(*dims)
    world = dp * pp * bit

    def members(fixed):  # ranks agreeing with the coordinate on the axes of ``fixed``
        return [r for r in sorted(table) if all(table[r][axis] == v for axis, v in fixed.items())]

    dp_lists = {(p, b): members({1: p, 2: b}) for p in range(pp) for b in range(bit)}
    pp_lists = {(d, b): members({0: d, 2: b}) for d in range(dp) for b in range(bit)}
    bit_lists = {(d, p): members({0: d, 1: p}) for d in range(dp) for p in range(pp)}
    for rank in range(world):
        g, calls = build(monkeypatch, rank, world, HybridTopology(*dims))
        d, p, b = table[rank]
        assert (g.global_rank, g.world_size) == (rank, world)
        assert (g.data_parallel_id, g.pipe_parallel_id, g.bit_parallel_id, g.stage_id) == (d, p, b, p)
        assert (g.is_first_stage, g.is_last_stage, g.is_bit_lead) == (p == 0, p == pp - 1, b == 0)
        # every group of the grid, every process alike: DP, then PP, then Bit, keys ascending
        assert calls == list(dp_lists.values()) + list(pp_lists.values()) + list(bit_lists.values())
        assert g.dp_group_ranks == dp_lists and g.bit_group_ranks == bit_lists
        assert {k: v.get_ranks() for k, v in g.dp_proc_groups.items()} == dp_lists
        assert {k: v.get_ranks() for k, v in g.pp_proc_groups.items()} == pp_lists
        assert {k: v.get_ranks() for k, v in g.bit_proc_groups.items()} == bit_lists
        assert g.get_dp_group() == dp_lists[(p, b)] and g.get_dp_proc_group() is g.dp_proc_groups[(p, b)]
        assert g.get_pp_group() == pp_lists[(d, b)] and g.get_pp_proc_group() is g.pp_proc_groups[(d, b)]
        assert g.get_bit_group() == bit_lists[(d, p)] and g.get_bit_proc_group() is g.bit_proc_groups[(d, p)]
        assert comm.get_rank(group=g.get_bit_proc_group()) == b
        assert (g.get_data_parallel_world_size(), g.get_pipe_parallel_world_size(),
                g.get_bit_parallel_world_size()) == dims
        for stage in range(pp):
            assert g.stage_to_global(stage) == members({0: d, 1: stage, 2: b})[0]
        # the ring follows the stages with this topology, and wraps around
        assert g.p2p_next_rank == g.stage_to_global((p + 1) % pp)
        assert g.p2p_prev_rank == g.stage_to_global((p - 1) % pp)
        expected = [r for r in dp_lists.values() if len(r) > 1] + [r for r in bit_lists.values() if len(r) > 1]
        collective = g.get_collective_group_ranks()
        assert collective == expected
        for ranks in collective:
            ranks.append(99)
        assert g.get_collective_group_ranks() == expected  # new lists every call
        assert g.topology() is g._topo


def test_grid_of_eight_makes_twelve_groups(monkeypatch):
    g, calls = build(monkeypatch, 5, 8, HybridTopology(2, 2, 2))
    assert len(calls) == 12 and len(g.get_collective_group_ranks()) == 8
    assert all(len(r) == 2 for r in g.get_collective_group_ranks())


def test_missing_topology_and_stored_world(monkeypatch):
    monkeypatch.setenv("RANK", "0")
    monkeypatch.setenv("WORLD_SIZE", "3")
    with pytest.raises(RuntimeError, match="^HybridParallelGrid requires an explicit HybridTopology$"):
        HybridParallelGrid()
    g = HybridParallelGrid(topology=HybridTopology(1, 2, 1))  # a world that differs is stored, not compared
    assert g.world_size == 3 and g.p2p_next_rank == g.p2p_prev_rank == 1


class Reversed(HybridTopology):
    """Pipe coordinates that fall as the global rank rises."""

    def get_coord(self, rank):
        c = super().get_coord(rank)
        return type(c)(c.data, self.dims["pipe"] - 1 - c.pipe, c.bit)

    def get_rank(self, data, pipe, bit):
        return super().get_rank(data, self.dims["pipe"] - 1 - pipe, bit)

    def filter_match(self, **fixed):
        found = [r for r in range(self.world_size())
                 if all(getattr(self.get_coord(r), a) == v for a, v in fixed.items())]
        return found[::-1]  # in pipe order, global ranks falling


def test_rank_lists_keep_topology_order_and_only_the_ring_is_sorted(monkeypatch):
    g, _ = build(monkeypatch, 1, 3, Reversed(1, 3, 1))
    assert g.pp_group == [2, 1, 0] and g.stage_id == 1
    assert (g.p2p_prev_rank, g.p2p_next_rank) == (0, 2)  # by global rank ...
    assert (g.stage_to_global(0), g.stage_to_global(2)) == (2, 0)  # ... not by stage
