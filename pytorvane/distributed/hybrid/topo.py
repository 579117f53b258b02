"""The placement of the processes of a hybrid run on the axes "data", "pipe"
and "bit": the bit coordinate varies fastest, then the pipe, then the data
coordinate, so rank = (data * PP + pipe) * Bit + bit and a process's rank in
its bit group is its global rank modulo the bit size."""

from collections import namedtuple

__all__ = ["HybridTopology", "HybridCoord"]

AXES = ("data", "pipe", "bit")

HybridCoord = namedtuple("HybridCoord", AXES)


class HybridTopology:
    """``HybridTopology(dp, pp, bit)``: a grid of ``dp * pp * bit`` ranks.

    Example::

        from pytorvane.distributed.hybrid.topo import HybridCoord, HybridTopology

        topo = HybridTopology(2, 2, 2)                  # DP, PP, Bit
        print(topo.world_size(), topo.get_rank(data=1, pipe=0, bit=1))   # 8 5
        print(topo.get_coord(5))                        # HybridCoord(data=1, pipe=0, bit=1)
    """

    def __init__(self, dp, pp, bit):
        self.dims = {"data": dp, "pipe": pp, "bit": bit}

    def world_size(self):
        return self.dims["data"] * self.dims["pipe"] * self.dims["bit"]

    def get_dim(self, axis):
        if axis not in self.dims:
            raise ValueError("axis should be one of " + str(list(AXES)) + ", but get " + repr(axis))
        return self.dims[axis]

    def get_rank(self, data, pipe, bit):
        """The global rank at the coordinate."""
        coord = {"data": data, "pipe": pipe, "bit": bit}
        for axis, value in coord.items():
            if not 0 <= value < self.dims[axis]:
                raise ValueError(f"{axis} coordinate {value} lies outside 0..{self.dims[axis] - 1}")
        return (data * self.dims["pipe"] + pipe) * self.dims["bit"] + bit

    def get_coord(self, rank):
        """The coordinate of the global rank ``rank``."""
        if not 0 <= rank < self.world_size():
            raise ValueError(f"rank {rank} lies outside 0..{self.world_size() - 1}")
        rest, bit = divmod(rank, self.dims["bit"])
        data, pipe = divmod(rest, self.dims["pipe"])
        return HybridCoord(data, pipe, bit)

    def filter_match(self, **coords):
        """The global ranks, ascending, whose coordinates equal ``coords`` on the axes named."""
        for axis in coords:
            if axis not in self.dims:
                raise ValueError("axis should be one of " + str(list(AXES)) + ", but get " + repr(axis))
        return [rank for rank in range(self.world_size())
                if all(getattr(self.get_coord(rank), axis) == value for axis, value in coords.items())]

    def __repr__(self):
        return "HybridTopology(data={data}, pipe={pipe}, bit={bit})".format(**self.dims)
