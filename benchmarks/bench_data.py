"""The data pipeline against torch: one pass of ``BatchFeed`` over an
in-memory dataset against torch's ``DataLoader``, the same pass with the
package's image transforms on every sample, and ``calculate_md5`` of a file
against ``hashlib.md5`` fed 1 MiB reads.

    python benchmarks/bench_data.py [--quick] [--filter TEXT] [--threads 1,8]

Dataset: 60 000 samples of 28x28 float32 with int64 labels, read one sample
per index, batches of 128, shuffled; each library's natural form: numpy
arrays behind our loader (batches of ``QTensor``), torch tensors behind
torch's (batches of torch tensors). Workers use each library's default start
method. A pass with workers includes starting and stopping them.

The transformed pass reads 60 000 28x28x1 uint8 images (HWC numpy arrays) and
turns each into a normalised CHW float32 tensor: ours with
``TransformCompose([TransformToTensor(), TransformNormalize([0.1307], [0.3081])])``,
torch's with the same arithmetic written by hand in its two forms (torch's
in-place tensor operations, or numpy's ufuncs handed over by
``torch.from_numpy``), the better one counting; ours has the one form, on the
first line. The batches of both sides are checked equal (values and dtype)
before timing.

Goals: in-process <= 1.3x torch with num_workers=0, 4 workers <= 1.3x torch
with 4 workers; the transformed pass <= 1.0x torch at 0 and 2 workers;
calculate_md5 of 256 MiB <= 1.1x hashlib.
"""

import os
import tempfile

from _harness import Case, main, max_rel_diff

SAMPLES, SIDE, BATCH = 60_000, 28, 128
MD5_BYTES = 256 << 20


def samples():
    import numpy as np

    rng = np.random.default_rng(0)
    return (rng.standard_normal((SAMPLES, SIDE, SIDE)).astype(np.float32),
            rng.integers(0, 10, size=SAMPLES).astype(np.int64))


def loader(side, data, workers, transform=None, shuffle=True):
    """``side``'s loader ("ours": ``BatchFeed`` over the package's
    ``Dataset``, "torch": ``DataLoader`` over torch's) of batches of
    ``BATCH`` over ``data`` (the samples and their labels), read one sample
    per index, ``transform`` applied to each sample when given."""
    if side == "ours":
        from pytorvane.data.batchfeed import BatchFeed as Loader
        from pytorvane.data.data import Dataset
    else:
        from torch.utils.data import DataLoader as Loader
        from torch.utils.data import Dataset

    class Samples(Dataset):
        def __init__(self):
            self.x, self.y = data
            self.transform = transform

        if transform is None:
            def __getitem__(self, i):
                return self.x[i], self.y[i]
        else:
            def __getitem__(self, i):
                return self.transform(self.x[i]), self.y[i]

        def __len__(self):
            return len(self.x)

    return Loader(Samples(), batch_size=BATCH, shuffle=shuffle, num_workers=workers)


def one_pass(feed):
    def run():
        for _ in feed:
            pass
    return run


def ours_pass(workers):
    return one_pass(loader("ours", samples(), workers))


def torch_pass(workers):
    import torch

    return one_pass(loader("torch", tuple(map(torch.from_numpy, samples())), workers))


IMAGE_MEAN, IMAGE_STD = 0.1307, 0.3081
TRANSFORM_FORMS = ("torch ops", "numpy ops")


def images():
    import numpy as np

    rng = np.random.default_rng(1)
    return (rng.integers(0, 256, size=(SAMPLES, SIDE, SIDE, 1), dtype=np.uint8),
            rng.integers(0, 10, size=SAMPLES).astype(np.int64))


def ours_images_loader(workers, shuffle=True):
    from pytorvane.data.transform import TransformCompose, TransformNormalize, TransformToTensor

    transform = TransformCompose([TransformToTensor(), TransformNormalize([IMAGE_MEAN], [IMAGE_STD])])
    return loader("ours", images(), workers, transform, shuffle)


def torch_transform(form):
    """The transform in one of TRANSFORM_FORMS: float32 throughout, as ours."""
    import numpy as np
    import torch

    if form == "torch ops":
        # HWC -> CHW as a view, then the arithmetic in place
        return lambda img: torch.from_numpy(img).permute(2, 0, 1).float().div_(255).sub_(IMAGE_MEAN).div_(IMAGE_STD)
    scale, mean, std = np.float32(255), np.float32(IMAGE_MEAN), np.float32(IMAGE_STD)

    def numpy_ops(img):
        a = np.divide(img.transpose(2, 0, 1), scale, dtype=np.float32)
        a -= mean
        a /= std
        return torch.from_numpy(a)
    return numpy_ops


def torch_images_loader(workers, form, shuffle=True):
    return loader("torch", images(), workers, torch_transform(form), shuffle)


def ours_images_pass(workers, form):
    return one_pass(ours_images_loader(workers)) if form == TRANSFORM_FORMS[0] else None


def torch_images_pass(workers, form):
    return one_pass(torch_images_loader(workers, form))


def images_check():
    """Both sides' batches in the sampler's order, bit for bit, for every
    form of torch's: the largest relative difference (0 when equal)."""
    import numpy as np

    worst = 0.0
    for form in TRANSFORM_FORMS:
        pairs = zip(ours_images_loader(0, shuffle=False), torch_images_loader(0, form, shuffle=False))
        for (x, y), (tx, ty) in pairs:
            x, y, tx, ty = x.to_numpy(), y.to_numpy(), tx.numpy(), ty.numpy()
            if x.dtype != tx.dtype or x.shape != tx.shape or y.dtype != ty.dtype:
                raise ValueError(f"{form}: batch of {x.dtype} {x.shape} against {tx.dtype} {tx.shape}")
            if not np.array_equal(y, ty):
                raise ValueError(f"{form}: labels differ")
            worst = max(worst, max_rel_diff(x, tx))
    return worst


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
            *(Case(f"pass 60000x28x28x1 uint8 to-tensor+normalize b128 shuffled, {w} workers", check=images_check,
                   forms=TRANSFORM_FORMS, pytorvane=(ours_images_pass, w), torch=(torch_images_pass, w))
              for w in (0, 2)),
            Case("calculate_md5 256 MiB", pytorvane=ours_md5, hashlib=hashlib_md5)]


if __name__ == "__main__":
    main(cases)
