"""Datasets: the map-style and stream-style dataset contracts, the CIFAR-10
reader, a mini-batch generator over arrays, and the download, checksum and
archive helpers (with the MNIST fetcher) they rely on.

Downloads are written under a temporary name next to their target and renamed
only once complete, so an interrupted transfer never leaves a file that later
passes for a finished one.
"""

import gzip
import hashlib
import os
import os.path
import pickle
import secrets
import tarfile
import urllib
import warnings
from typing import Callable, Iterable, List, Optional, Union

import numpy as np

# The SDK-v3 templates belong to this module's public surface.
from pytorvane.qnn.bm3 import (  # noqa: F401
    AngleEmbeddingCircuit,
    BasicEntanglerTemplate,
    IQPEmbeddingCircuits,
    StronglyEntanglingTemplate,
)
from pytorvane.utils._args import as_int, check_exact

try:
    import urllib.error
    import urllib.request
except ImportError as e:
    raise ImportError("You should use Python 3.x") from e

url_base = "http://yann.lecun.com/exdb/mnist/"
key_file = {
    "train_img": "train-images-idx3-ubyte.gz",
    "train_label": "train-labels-idx1-ubyte.gz",
    "test_img": "t10k-images-idx3-ubyte.gz",
    "test_label": "t10k-labels-idx1-ubyte.gz",
}

RX_ANGLE_ENCODING = "angle_encoding_rx"
RY_ANGLE_ENCODING = "angle_encoding_ry"
RZ_ANGLE_ENCODING = "angle_encoding_rz"
AMPLITUDE_ENCODING = "amplitude_encoding"
StronglyEntanglingEncoding = "strongly_entangling_encoding"
RX_BasicEntanglerEncoding = "basic_entangler_encoding_rx"
RY_BasicEntanglerEncoding = "basic_entangler_encoding_ry"
RZ_BasicEntanglerEncoding = "basic_entangler_encoding_rz"
IQP_ENCODING = "IQP_encoding"


def data_generator(inputs: Union[np.ndarray, List], labels: Union[np.ndarray, List], batch_size: int = 32,
                   shuffle: bool = True, dtype: np.dtype = np.float32, ldtype: np.dtype = np.int64):
    """Yields batch inputs and batch targets. Inputs and labels must have the same first dimension!

    Batches are contiguous blocks of ``batch_size`` samples (the last one may be
    shorter); ``shuffle`` permutes the order of the blocks with numpy's global
    generator. Defaults: batch size 32, shuffling on, np.float32 for the data
    and np.int64 for the labels.
    """
    batch_size = as_int(batch_size, "batch_size")
    shuffle = bool(shuffle)

    def batches():
        starts = np.arange(0, np.asarray(inputs).shape[0], batch_size)
        if shuffle:
            np.random.shuffle(starts)
        for s in starts:
            yield (np.array(inputs[s:s + batch_size], dtype=dtype),
                   np.array(labels[s:s + batch_size], dtype=ldtype))

    return batches()


class Dataset:
    """A map-style dataset: ``dataset[key]`` is one sample. Subclasses
    override ``__getitem__`` and, as a rule, ``__len__``."""

    def __getitem__(self, index):
        raise NotImplementedError


class CIFAR10_Dataset(Dataset):
    """The CIFAR-10 images (60000 colour images of 32 x 32 pixels in 10 classes)
    from the dataset's published pickled batch files.

    Expected layout under ``root``::

        root/
            cifar-10-batches-py/        the extracted folder of the archive
                data_batch_1 ... data_batch_5   training split, 10000 images each
                test_batch                      test split
                batches.meta                    class names
            cifar-10-python.tar.gz      the archive (only needed to extract the folder)

    When the six batch files are all present and are the published ones (each
    checked by its MD5 in ``train_list`` and ``test_list``), the folder is used
    as it is: nothing is downloaded. Otherwise the archive is extracted into
    ``root``, from the copy at ``root/cifar-10-python.tar.gz`` when that one
    is the published archive (``tgz_md5``), else after a download from
    ``url``. Offline, place the extracted folder or the archive under ``root``
    first; a failed download names what was expected where.
    """

    base_folder = "cifar-10-batches-py"
    url = "https://www.cs.toronto.edu/~kriz/cifar-10-python.tar.gz"
    filename = "cifar-10-python.tar.gz"
    tgz_md5 = "c58f30108f718f92721af3b95e74349a"
    train_list = [
        ["data_batch_1", "c99cafc152244af753f735de768cd75f"],
        ["data_batch_2", "d4bba439e000b95fd0a9bffe97cbabec"],
        ["data_batch_3", "54ebc095f3ab1f0389bbae665268c751"],
        ["data_batch_4", "634d18415352ddfa80567beed471001a"],
        ["data_batch_5", "482c414d41f54cd18b22e5b47cb7c3cb"],
    ]
    test_list = [["test_batch", "40351d587109b95175f43aff81a1287e"]]
    meta = {"filename": "batches.meta", "key": "label_names", "md5": "5ff9c542aee3614f3951f8cda6e48888"}

    def __init__(self, root: str = "./cifar10-data", mode: str = "train", transform: Optional[Callable] = None,
                 layout="CHW"):
        """Loading Cifar10 dataset for training or evaluation.

        Args:
            root: the folder where the dataset files are saved (downloaded
                there when missing or damaged). Default "./cifar10-data".
            mode: "train" (or "TRAIN") for the training data, "test" (or
                "TEST") for the test data. Default "train".
            transform: a function applied to each image. Default None.
            layout: "CHW" (channels, height, width) or "HWC". Default "CHW".

        Example::

            from pytorvane.data.data import CIFAR10_Dataset
            from pytorvane.data.transform import (TransformCompose, TransformResize,
                TransformCenterCrop, TransformToTensor, TransformNormalize)

            transform = TransformCompose([TransformResize(64), TransformCenterCrop((32, 32)),
                                          TransformToTensor(),
                                          TransformNormalize([0.5, 0.5, 0.5], [0.5, 0.5, 0.5])])
            train_set = CIFAR10_Dataset(root="./cifar10-data", mode="train",
                                        transform=transform, layout="HWC")
        """
        check_exact(root, str, "root")
        check_exact(mode, str, "mode")
        super().__init__()
        self.root = root
        if mode in ("train", "TRAIN"):
            self.train = True
        elif mode in ("test", "TEST"):
            self.train = False
        else:
            raise Exception("data mode can only be train and test.")

        self.download()
        if not self._check_integrity():
            raise RuntimeError("Dataset not found or corrupted. You can use download=True to download it")

        self.data = []
        self.labels = []
        for file_name, md5 in self.train_list if self.train else self.test_list:
            entry = self._load_verified(self._path(file_name), md5,
                                        "Dataset not found or corrupted. You can use download=True to download it")
            self.data.append(entry["data"])
            self.labels.extend(entry["labels"] if "labels" in entry else entry["fine_labels"])
        self.data = np.vstack(self.data).reshape(-1, 3, 32, 32)
        if layout == "CHW":
            pass
        elif layout == "HWC":
            self.data = self.data.transpose((0, 2, 3, 1))
        else:
            raise ValueError("`layout` should be `CHW` for [b,c,h,w] or `HWC` for [b,h,w,c]")
        self.labels = np.array(self.labels)
        self._load_meta()
        self.transform = transform
        if transform is not None and layout == "CHW":
            warnings.warn("layout == `CHW` only supports transform is None,data is tranposed to `HWC`")
            self.data = self.data.transpose((0, 2, 3, 1))

    def _path(self, file_name):
        # ``root`` keeps the text the user gave; every file path expands "~"
        # the way the download does.
        return os.path.join(os.path.expanduser(self.root), self.base_folder, file_name)

    @staticmethod
    def _load_verified(path, md5, message):
        """Unpickle the file at ``path`` from the very bytes whose MD5 was
        checked, so that no unverified content reaches the unpickler (the
        file could change between a check and a second read)."""
        with open(path, "rb") as f:
            content = f.read()
        if hashlib.md5(content).hexdigest() != md5:
            raise RuntimeError(message)
        return pickle.loads(content, encoding="latin1")

    def _load_meta(self):
        path = self._path(self.meta["filename"])
        message = "Dataset metadata file not found or corrupted. You can use download=True to download it"
        if not check_integrity(path, self.meta["md5"]):
            raise RuntimeError(message)
        self.classes = self._load_verified(path, self.meta["md5"], message)[self.meta["key"]]
        self.idx_to_class = {i: name for i, name in enumerate(self.classes)}

    def __getitem__(self, index: int):
        index = as_int(index, "index")
        img, target = self.data[index], self.labels[index]
        if self.transform is not None:
            img = self.transform(img)
        return img, target

    def __len__(self) -> int:
        return len(self.data)

    def _check_integrity(self) -> bool:
        for file_name, md5 in self.train_list + self.test_list:
            if not check_integrity(self._path(file_name), md5):
                return False
        return True

    def download(self) -> None:
        if self._check_integrity():
            return
        try:
            download_and_extract_archive(self.url, self.root, filename=self.filename, md5=self.tgz_md5)
        except Exception as err:
            # The error passes through as it is; the note tells an offline user what to put where.
            err.add_note(self._expected_files_note())
            raise

    def _expected_files_note(self):
        root = os.path.expanduser(self.root)
        folder = os.path.join(root, self.base_folder)
        archive = os.path.join(root, self.filename)
        if not os.path.isdir(folder):
            found = f"{folder} does not exist"
            if os.path.isfile(os.path.join(root, self.train_list[0][0])):
                found += " (the root holds the batch files itself: pass its parent folder as root)"
        else:
            found = next((f"{path} " + ("is not the published file (its MD5 differs)" if os.path.isfile(path)
                                        else "is missing")
                          for name, md5 in self.train_list + self.test_list
                          for path in [self._path(name)] if not check_integrity(path, md5)),
                         f"the files in {folder} changed while they were checked")
        return (f"CIFAR-10 expects the extracted batch files (data_batch_1 to data_batch_5, test_batch, "
                f"batches.meta) in {folder}, or the archive {archive} (MD5 {self.tgz_md5}) to extract them "
                f"from. Here {found}, and fetching or extracting the archive from {self.url} failed as shown "
                f"above. Put the folder or the archive there and construct the dataset again.")

    def extra_repr(self) -> str:
        return "Split: {}".format("Train" if self.train is True else "Test")


class IterableDataset(Dataset):
    """A stream-style dataset: iterating it yields its samples. Subclasses
    override ``__iter__``; ``a + b`` chains two of them."""

    def __iter__(self):
        raise NotImplementedError

    def __add__(self, other: Dataset):
        return ChainDataset([self, other])


class ChainDataset(IterableDataset):
    """Iterates several iterable datasets one after another, without copying."""

    def __init__(self, datasets: Iterable[Dataset]):
        super().__init__()
        self.datasets = datasets

    def __iter__(self):
        for d in self.datasets:
            assert isinstance(d, IterableDataset), "ChainDataset only supports IterableDataset"
            yield from d

    def __len__(self):
        total = 0
        for d in self.datasets:
            assert isinstance(d, IterableDataset), "ChainDataset only supports IterableDataset"
            total += len(d)
        return total


USER_AGENT = "torvane/data"


def _partial_name(path):
    """A fresh temporary name in the directory of ``path``: written to first,
    renamed to ``path`` when complete."""
    return "{}.{}.part".format(path, secrets.token_hex(6))


def _remove_quietly(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _get_redirect_url(url, max_hops):
    initial_url = url
    headers = {"Method": "HEAD", "User-Agent": USER_AGENT}
    for _ in range(max_hops + 1):
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers)) as response:
            if response.url == url or response.url is None:
                return url
            url = response.url
    raise RecursionError(
        f"Request to {initial_url} exceeded {max_hops} redirects. The last redirect points to {url}.")


def _announced_length(response):
    """The Content-Length the server announced, or None."""
    headers = getattr(response, "headers", None)
    value = headers.get("Content-Length") if headers is not None else None
    try:
        return int(value) if value is not None else None
    except ValueError:
        return None


def _urlretrieve(url: str, filename: str, chunk_size: int = 1024) -> None:
    """Stream ``url`` into ``filename``. The bytes go to a temporary file
    first, which replaces ``filename`` only after a complete transfer; a
    transfer shorter than the announced length is an error."""
    check_exact(url, str, "url")
    check_exact(filename, str, "filename")
    chunk_size = as_int(chunk_size, "chunk_size")
    partial = _partial_name(filename)
    try:
        with open(partial, "xb") as fh:
            request = urllib.request.Request(url, headers={"User-Agent": USER_AGENT})
            with urllib.request.urlopen(request) as response:
                expected = _announced_length(response)
                received = 0
                for chunk in iter(lambda: response.read(chunk_size), b""):
                    fh.write(chunk)
                    received += len(chunk)
        if expected is not None and received < expected:
            raise urllib.error.ContentTooShortError(
                "retrieval incomplete: got only {} out of {} bytes".format(received, expected), None)
        os.replace(partial, filename)
    except BaseException:
        _remove_quietly(partial)
        raise


def download_url(url: str, root: str, filename=None, md5=None, max_redirect_hops: int = 3) -> None:
    """Place a verified copy of ``url`` at ``root``/``filename``.

    An "https" address that fails is tried once over plain HTTP, but only when
    ``md5`` is given: the checksum then vouches for what arrived unauthenticated.
    """
    check_exact(url, str, "url")
    check_exact(root, str, "root")
    max_redirect_hops = as_int(max_redirect_hops, "max_redirect_hops")
    root = os.path.expanduser(root)
    if not filename:
        filename = os.path.basename(url)
    fpath = os.path.join(root, filename)
    os.makedirs(root, exist_ok=True)
    if check_integrity(fpath, md5):
        print("Using downloaded and verified file: " + fpath)
        return

    try:
        url = _get_redirect_url(url, max_hops=max_redirect_hops)
        print("Downloading " + url + " to " + fpath)
        _urlretrieve(url, fpath)
    except (urllib.error.URLError, OSError):
        if url[:5] != "https" or md5 is None:
            raise
        url = url.replace("https:", "http:")
        print("Failed download. Trying https -> http instead. Downloading " + url + " to " + fpath)
        _urlretrieve(_get_redirect_url(url, max_hops=max_redirect_hops), fpath)

    if not check_integrity(fpath, md5):
        raise RuntimeError("File not found or corrupted.")


def _extract_tar(from_path, to_path, compression):
    mode = "r:" + compression[1:] if compression else "r"
    with tarfile.open(from_path, mode) as tar:
        # The "data" filter refuses members that would land outside ``to_path``
        # (absolute names, "..", links pointing out) and special files.
        tar.extractall(to_path, filter="data")


def download_and_extract_archive(url, download_root, extract_root=None, filename=None, md5=None,
                                 remove_finished=False):
    download_root = os.path.expanduser(download_root)
    if extract_root is None:
        extract_root = download_root
    if not filename:
        filename = os.path.basename(url)
    download_url(url, download_root, filename, md5)
    archive = os.path.join(download_root, filename)
    print(f"Extracting {archive} to {extract_root}")
    _extract_tar(archive, extract_root, ".gz")
    if remove_finished:
        os.remove(archive)
    return extract_root


def calculate_md5(fpath: str, chunk_size: int = 1024 * 1024) -> str:
    """The MD5 digest of the file's bytes, as 32 lower-case hexadecimal digits."""
    check_exact(fpath, str, "fpath")
    chunk_size = as_int(chunk_size, "chunk_size")
    md5 = hashlib.md5()
    with open(fpath, "rb") as f:
        for chunk in iter(lambda: f.read(chunk_size), b""):
            md5.update(chunk)
    return md5.hexdigest()


def check_md5(fpath, md5, **kwargs):
    return md5 == calculate_md5(fpath, **kwargs)


def check_integrity(fpath, md5=None):
    """Whether ``fpath`` is a regular file and, when ``md5`` is given, has that digest."""
    if not os.path.isfile(fpath):
        return False
    if md5 is None:
        return True
    return check_md5(fpath, md5)


def download_mnist(dataset_dir):
    """Fetch the four MNIST archives into ``dataset_dir`` and write the
    decompressed IDX file of each beside it."""
    for value in key_file.values():
        _download_mnist(dataset_dir, value)


def _decompress_once(archive, copy):
    """Write the decompressed content of ``archive`` to ``copy`` unless it
    exists; through a temporary name, so a broken run leaves no partial copy."""
    if os.path.exists(copy):
        return
    with gzip.GzipFile(archive) as f:
        content = f.read()
    partial = _partial_name(copy)
    try:
        with open(partial, "xb") as out:
            out.write(content)
        os.replace(partial, copy)
    except BaseException:
        _remove_quietly(partial)
        raise


def _download_mnist(dataset_dir, file_name):
    file_path = dataset_dir + "/" + file_name
    if os.path.exists(file_path):
        _decompress_once(file_path, file_path[:-3].replace("\\", "/"))
        return
    print("Downloading " + file_name + " ... ")
    partial = _partial_name(file_path)
    try:
        # urlretrieve raises ContentTooShortError for a cut transfer.
        urllib.request.urlretrieve(url_base + file_name, partial)
        os.replace(partial, file_path)
    except BaseException:
        _remove_quietly(partial)
        raise
    if os.path.exists(file_path):
        _decompress_once(file_path, file_path[:-3].replace("\\", "/").replace("-idx", ".idx"))
    print("Done")
