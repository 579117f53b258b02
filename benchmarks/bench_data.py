"""The data pipeline against torch: one pass of ``BatchFeed`` over an
in-memory dataset against torch's ``DataLoader``, and ``calculate_md5`` of a
file against ``hashlib.md5`` fed 1 MiB reads.

    python benchmarks/bench_data.py [--quick] [--filter TEXT] [--threads 1,8]

Dataset: 60 000 samples of 28x28 float32 with int64 labels, read one sample
per index, batches of 128, shuffled; each library's natural form: numpy
arrays behind our loader (batches of ``QTensor``), torch tensors behind
torch's (batches of torch tensors). Workers use each library's default start
method. A pass with workers includes starting and stopping them.

Goals: in-process <= 1.3x torch with num_workers=0, 4 workers <= 1.3x torch
with 4 workers; calculate_md5 of 256 MiB <= 1.1x hashlib.
"""

import os
import tempfile

from _harness import Case, main

SAMPLES, SIDE, BATCH = 60_000, 28, 128
MD5_BYTES = 256 << 20


def samples():
    import numpy as np

    rng = np.random.default_rng(0)
    return (rng.standard_normal((SAMPLES, SIDE, SIDE)).astype(np.float32),
            rng.integers(0, 10, size=SAMPLES).astype(np.int64))


def ours_pass(workers):
    from pytorvane.data.batchfeed import BatchFeed
    from pytorvane.data.data import Dataset

    class InMemory(Dataset):
        def __init__(self):
            self.x, self.y = samples()

        def __getitem__(self, i):
            return self.x[i], self.y[i]

        def __len__(self):
            return len(self.x)

    loader = BatchFeed(InMemory(), batch_size=BATCH, shuffle=True, num_workers=workers)

    def one_pass():
        for _ in loader:
            pass
    return one_pass


def torch_pass(workers):
    import torch
    from torch.utils.data import DataLoader, Dataset

    class InMemory(Dataset):
        def __init__(self):
            x, y = samples()
            self.x, self.y = torch.from_numpy(x), torch.from_numpy(y)

        def __getitem__(self, i):
            return self.x[i], self.y[i]

        def __len__(self):
            return len(self.x)

    loader = DataLoader(InMemory(), batch_size=BATCH, shuffle=True, num_workers=workers)

    def one_pass():
        for _ in loader:
            pass
    return one_pass


def md5_file():
    """A 256 MiB file of fixed content in the temporary directory (made once)."""
    path = os.path.join(tempfile.gettempdir(), "pytorvane-bench-md5.bin")
    if not os.path.exists(path) or os.path.getsize(path) != MD5_BYTES:
        import numpy as np

        block = np.random.default_rng(0).integers(0, 256, size=1 << 20, dtype=np.uint8).tobytes()
        with open(path + ".tmp", "wb") as f:
            for _ in range(MD5_BYTES >> 20):
                f.write(block)
        os.replace(path + ".tmp", path)
    return path


def ours_md5():
    from pytorvane.data.data import calculate_md5

    path = md5_file()
    return lambda: calculate_md5(path)


def hashlib_md5():
    import hashlib

    path = md5_file()

    def digest():
        h = hashlib.md5()
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                h.update(chunk)
        return h.hexdigest()
    return digest


def cases():
    return [Case("pass 60000x28x28 b128 shuffled, 0 workers", pytorvane=(ours_pass, 0), torch=(torch_pass, 0)),
            Case("pass 60000x28x28 b128 shuffled, 2 workers", pytorvane=(ours_pass, 2), torch=(torch_pass, 2)),
            Case("pass 60000x28x28 b128 shuffled, 4 workers", pytorvane=(ours_pass, 4), torch=(torch_pass, 4)),
            Case("calculate_md5 256 MiB", pytorvane=ours_md5, hashlib=hashlib_md5)]


if __name__ == "__main__":
    main(cases)
