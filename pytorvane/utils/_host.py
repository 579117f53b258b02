"""Host identity of this process: the host's name and its digest, the local
rank that a launcher states, and the memory this process may still take.
Below every transport: the NCCL bridge and the communication controller both
read it, and it imports nothing of the package."""

import hashlib
import os
import socket

__all__ = [
    "get_host_name", "get_host_hash", "LOCAL_RANK_VARIABLES", "local_rank_from_env", "count_same_host",
    "available_bytes",
]


def get_host_name() -> str:
    """The name of this host."""
    return socket.gethostname()


def get_host_hash(name: str) -> int:
    """A 64-bit digest of a host name, equal in every process that hashes the
    same name (Python's own ``hash`` of a string changes from process to process)."""
    return int.from_bytes(hashlib.blake2b(name.encode("utf-8"), digest_size=8).digest(), "little")


# Set by launchers for each process; the first one set gives the local rank.
LOCAL_RANK_VARIABLES = ("OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "LOCAL_RANK")


def local_rank_from_env():
    """The local rank that the launcher states (the first variable set,
    whatever its value), or None when none is set."""
    for name in LOCAL_RANK_VARIABLES:
        if name in os.environ:
            return int(os.environ[name])
    return None


def count_same_host(host_hashes, rank):
    """The number of processes ranked below ``rank`` on the host of ``rank``."""
    return sum(1 for h in host_hashes[:rank] if h == host_hashes[rank])


def available_bytes():
    """The memory this process may still take: the host's available memory
    shared among the ranks a launcher started on the host; None where the
    system does not say."""
    try:
        with open("/proc/meminfo") as f:
            available = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable:"))
    except (OSError, StopIteration, ValueError):
        return None
    for name in ("MPI_LOCALNRANKS", "OMPI_COMM_WORLD_LOCAL_SIZE"):
        ranks = os.environ.get(name, "")
        if ranks.isdigit() and int(ranks) > 0:
            return available // int(ranks)
    return available
