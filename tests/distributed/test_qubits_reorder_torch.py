"""The reorder communicator under the torch backend: two gloo processes get
a "gloo" controller and exchange shards through it."""

import os

import numpy as np
import pytest

torch = pytest.importorskip("torch")
dist = pytest.importorskip("torch.distributed")
if not dist.is_available() or not dist.is_gloo_available():
    pytest.skip("torch.distributed without the gloo transport", allow_module_level=True)

from tests.helpers import run_ranks  # noqa: E402

WORLD = 2
FULL = np.arange(8, dtype=np.complex128).reshape(2, 4) * (1 + 0.5j)


def _worker(rank, port, out_dir):
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), RANK=str(rank), WORLD_SIZE=str(WORLD),
                      LOCAL_RANK=str(rank))
    from pytorvane import backends

    backends.set_backend("torch")
    from pytorvane.distributed.qubits_reorder import qubit_swapper as qs
    from pytorvane.tensor import QTensor

    comm = qs.get_global_CommController_for_qr(False)
    shard = QTensor(torch.from_numpy(FULL[:, rank * 2:(rank + 1) * 2].copy()))
    # Local position 0 and global position 1 trade places.
    out = qs.QubitReorder(2, WORLD, shard).run([1, 0])
    torch.save({"backend": comm.backend, "same": qs.get_global_CommController_for_qr() is comm,
                "shard": torch.as_tensor(out.data).clone()}, os.path.join(out_dir, f"{rank}.pt"))


def test_gloo_reorder_communicator(tmp_path):
    results = run_ranks(_worker, tmp_path, WORLD, timeout=120)
    swapped = FULL[:, [0, 2, 1, 3]]
    for rank, r in enumerate(results):
        assert r["backend"] == "gloo" and r["same"]
        np.testing.assert_array_equal(r["shard"].numpy().reshape(2, 2), swapped[:, rank * 2:(rank + 1) * 2])
