"""Dataset contracts, the mini-batch generator, checksums, downloads against a
local server, archive extraction, the CIFAR-10 reader and the MNIST fetcher."""

import gzip
import hashlib
import io
import os
import pickle
import tarfile
import urllib.error

import numpy as np
import pytest

import pytorvane.data.data as data
from pytorvane.data.data import (CIFAR10_Dataset, ChainDataset, Dataset, IterableDataset, calculate_md5,
                                 check_integrity, check_md5, data_generator, download_and_extract_archive,
                                 download_url, download_mnist)


def md5(content):
    return hashlib.md5(content).hexdigest()


def leftovers(directory):
    return sorted(name for name in os.listdir(directory) if name.endswith(".part"))


# ---- dataset contracts --------------------------------------------------------------------------


class Numbers(IterableDataset):
    def __init__(self, *values):
        self.values = values

    def __iter__(self):
        return iter(self.values)

    def __len__(self):
        return len(self.values)


def test_chain_iterates_members_in_order():
    a, b, c = Numbers(1, 2), Numbers(3, 4, 5), Numbers(6)
    chain = a + b
    assert type(chain) is ChainDataset and chain.datasets == [a, b]
    assert list(chain) == [1, 2, 3, 4, 5] and len(chain) == 5
    nested = a + b + c
    assert nested.datasets[0].datasets == [a, b] and list(nested) == [1, 2, 3, 4, 5, 6] and len(nested) == 6
    assert list(ChainDataset([])) == [] and len(ChainDataset([])) == 0
    once = ChainDataset(iter([a, b]))
    assert [x for x in once] == [1, 2, 3, 4, 5] and [x for x in once] == []


def test_chain_refuses_a_map_member_when_it_reaches_it():
    chain = ChainDataset([Numbers(1, 2), Dataset()])
    it = iter(chain)  # nothing checked yet
    assert [next(it), next(it)] == [1, 2]
    with pytest.raises(AssertionError, match="^ChainDataset only supports IterableDataset$"):
        next(it)
    with pytest.raises(AssertionError, match="^ChainDataset only supports IterableDataset$"):
        len(chain)


def test_contracts_without_overrides():
    with pytest.raises(NotImplementedError):
        Dataset()[0]
    with pytest.raises(NotImplementedError):
        iter(IterableDataset())
    with pytest.raises(NotImplementedError):
        IterableDataset()[0]
    with pytest.raises(TypeError):
        Dataset() + Numbers(1)


def test_module_names():
    assert data.USER_AGENT == "torvane/data"
    assert list(data.key_file.values()) == ["train-images-idx3-ubyte.gz", "train-labels-idx1-ubyte.gz",
                                            "t10k-images-idx3-ubyte.gz", "t10k-labels-idx1-ubyte.gz"]
    assert data.url_base.startswith("http://") and data.url_base.endswith("/")
    assert (data.RX_ANGLE_ENCODING, data.IQP_ENCODING) == ("angle_encoding_rx", "IQP_encoding")


# ---- mini-batch generator -----------------------------------------------------------------------


@pytest.mark.parametrize("as_list", [False, True])
@pytest.mark.parametrize("n, batch_size", [(10, 4), (8, 2.9), (0, 3)])
def test_generator_cuts_contiguous_blocks(as_list, n, batch_size):
    x = np.arange(n * 2, dtype=np.float64).reshape(n, 2)
    y = np.arange(n)
    size = int(batch_size)
    out = list(data_generator(x.tolist() if as_list else x, y.tolist() if as_list else y,
                              batch_size=batch_size, shuffle=False))
    assert len(out) == len(range(0, n, size))
    for k, (bx, by) in enumerate(out):
        assert bx.dtype == np.float32 and by.dtype == np.int64
        np.testing.assert_array_equal(bx, x[k * size:(k + 1) * size])
        np.testing.assert_array_equal(by, y[k * size:(k + 1) * size])


def test_generator_shuffles_blocks_with_numpys_global_generator():
    x, y = np.arange(10), np.arange(10) * 10
    np.random.seed(4)
    got = [bx.tolist() for bx, _ in data_generator(x, y, batch_size=4)]
    np.random.seed(4)
    starts = np.arange(0, 10, 4)
    np.random.shuffle(starts)
    assert got == [x[s:s + 4].tolist() for s in starts]


def test_generator_arguments():
    with pytest.raises(TypeError) as info:
        data_generator([1], [1], batch_size="2")
    assert str(info.value) == "Argument 'batch_size' has incorrect type (expected int, got str)"
    short = list(data_generator(np.arange(6), np.arange(3), batch_size=2, shuffle=False))
    assert [by.tolist() for _, by in short] == [[0, 1], [2], []]  # label count is not checked
    assert list(data_generator(np.arange(4), np.arange(4), batch_size=-1)) == []


# ---- checksums ----------------------------------------------------------------------------------


def test_checksums(tmp_path):
    content = os.urandom(3000)
    path = tmp_path / "f"
    path.write_bytes(content)
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    digest = md5(content)
    assert calculate_md5(str(path)) == digest and calculate_md5(str(path), chunk_size=7) == digest
    assert calculate_md5(str(empty)) == md5(b"")
    assert check_md5(str(path), digest, chunk_size=1) and not check_md5(str(path), digest.upper())
    assert check_integrity(str(path), digest) and check_integrity(str(path))
    assert not check_integrity(str(path), digest.encode()) and not check_integrity(str(path), md5(b"x"))
    assert not check_integrity(str(tmp_path / "missing"), digest) and not check_integrity(str(tmp_path))
    with pytest.raises(TypeError, match="Argument 'fpath' has incorrect type"):
        calculate_md5(path)
    with pytest.raises(OSError):
        calculate_md5(str(tmp_path / "missing"))


# ---- downloads ----------------------------------------------------------------------------------


def test_download_follows_redirects_and_verifies(server, tmp_path, capsys):
    content = os.urandom(5000)
    server.files["/real/file.bin"] = content
    server.redirects["/a"] = "/b"
    server.redirects["/b"] = "/real/file.bin"
    root = str(tmp_path / "new")
    download_url(server.url("/a"), root, filename="file.bin", md5=md5(content))
    target = os.path.join(root, "file.bin")
    with open(target, "rb") as f:
        assert f.read() == content
    assert capsys.readouterr().out == f"Downloading {server.url('/real/file.bin')} to {target}\n"
    probe, download = server.requests[0][1], server.requests[-1][1]
    assert probe["Method"] == "HEAD" and probe["User-Agent"] == download["User-Agent"] == "torvane/data"
    assert "Method" not in download and server.paths()[-1] == "/real/file.bin"
    assert leftovers(root) == []


@pytest.mark.parametrize("present, given_md5, fetches", [
    (b"", None, False),              # no checksum: any file counts
    (b"payload", "good", False),     # verified copy
    (b"damaged", "good", True),      # wrong checksum: fetched again and overwritten
])
def test_download_reuses_only_a_verified_file(server, tmp_path, capsys, present, given_md5, fetches):
    server.files["/dir/payload"] = b"payload"
    (tmp_path / "payload").write_bytes(present)
    download_url(server.url("/dir/payload"), str(tmp_path), md5=md5(b"payload") if given_md5 else None)
    out = capsys.readouterr().out
    assert bool(server.requests) == fetches
    if not fetches:
        assert out == f"Using downloaded and verified file: {tmp_path / 'payload'}\n"
    assert (tmp_path / "payload").read_bytes() == (b"payload" if fetches else present)


@pytest.mark.parametrize("max_hops, requests", [(0, 2), (-1, 0)])  # one probe = the redirect and its target
def test_redirect_limit(server, max_hops, requests):
    server.files["/end"] = b"x"
    server.redirects["/start"] = "/end"
    start = server.url("/start")
    last = server.url("/end") if requests else start
    with pytest.raises(RecursionError) as info:
        data._get_redirect_url(start, max_hops)
    assert str(info.value) == f"Request to {start} exceeded {max_hops} redirects. The last redirect points to {last}."
    assert len(server.requests) == requests


def test_interrupted_transfer_leaves_no_file(server, tmp_path):
    content = os.urandom(4096)
    server.files["/f"] = content
    server.cut["/f"] = 1000
    for given in (None, md5(content)):
        with pytest.raises(urllib.error.ContentTooShortError):
            download_url(server.url("/f"), str(tmp_path), md5=given)
        assert os.listdir(tmp_path) == []
    del server.cut["/f"]
    download_url(server.url("/f"), str(tmp_path))  # a later call fetches it whole
    assert (tmp_path / "f").read_bytes() == content


def test_failed_http_download_raises_after_the_downloading_line(server, tmp_path, capsys):
    server.redirects["/gone"] = "/missing"
    with pytest.raises(urllib.error.HTTPError):
        download_url(server.url("/gone"), str(tmp_path), md5=md5(b"x"))
    assert os.listdir(tmp_path) == []


def test_https_failure_retries_over_http_only_with_a_checksum(server, tmp_path, capsys):
    content = b"served over plain http"
    server.files["/pkg"] = content
    https = server.url("/pkg", scheme="https")  # the port speaks plain HTTP: the TLS handshake fails
    with pytest.raises(urllib.error.URLError):
        download_url(https, str(tmp_path))
    assert os.listdir(tmp_path) == [] and capsys.readouterr().out == ""
    download_url(https, str(tmp_path), md5=md5(content))
    target = tmp_path / "pkg"
    assert target.read_bytes() == content
    assert capsys.readouterr().out == (
        f"Failed download. Trying https -> http instead. Downloading {server.url('/pkg')} to {target}\n")


def test_wrong_checksum_after_download_keeps_the_file(server, tmp_path):
    server.files["/f"] = b"abc"
    with pytest.raises(RuntimeError, match=r"^File not found or corrupted\.$"):
        download_url(server.url("/f"), str(tmp_path), md5=md5(b"other"))
    assert (tmp_path / "f").read_bytes() == b"abc"


@pytest.mark.parametrize("kwargs, name", [({"url": None}, "url"), ({"root": b"x"}, "root"),
                                           ({"max_redirect_hops": "3"}, "max_redirect_hops")])
def test_download_argument_types(tmp_path, kwargs, name):
    args = {"url": "http://127.0.0.1:9/x", "root": str(tmp_path), **kwargs}
    with pytest.raises(TypeError, match=f"^Argument '{name}' has incorrect type"):
        download_url(**args)


# ---- archives -----------------------------------------------------------------------------------


def tar_bytes(members, mode="w:gz"):
    """A tar archive of (name, bytes) members."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode=mode) as tar:
        for name, content in members:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            tar.addfile(info, io.BytesIO(content))
    return buffer.getvalue()


def test_extraction_refuses_paths_outside_the_target(tmp_path):
    archive = tmp_path / "evil.tar.gz"
    archive.write_bytes(tar_bytes([("../x", b"escape")]))
    target = tmp_path / "out"
    target.mkdir()
    with pytest.raises(tarfile.FilterError):
        data._extract_tar(str(archive), str(target), ".gz")
    assert not (tmp_path / "x").exists() and os.listdir(target) == []


@pytest.mark.parametrize("compression, mode", [(None, "w"), ("", "w"), (".gz", "w:gz")])
def test_extract_modes(tmp_path, compression, mode):
    archive = tmp_path / "a.tar"
    archive.write_bytes(tar_bytes([("d/f", b"1")], mode))
    data._extract_tar(str(archive), str(tmp_path / "out"), compression)
    assert (tmp_path / "out" / "d" / "f").read_bytes() == b"1"


@pytest.mark.parametrize("remove", [False, True])
def test_download_and_extract(server, tmp_path, remove):
    archive = tar_bytes([("folder/a", b"A")])
    server.files["/arch.tgz"] = archive
    root = str(tmp_path)
    assert download_and_extract_archive(server.url("/arch.tgz"), root, md5=md5(archive),
                                        remove_finished=remove) == root
    assert (tmp_path / "folder" / "a").read_bytes() == b"A"
    assert (tmp_path / "arch.tgz").exists() != remove


# ---- CIFAR-10 -----------------------------------------------------------------------------------


def cifar_files(rows=(2, 1, 3, 1, 2), test_rows=3, fine_labels_in=("data_batch_2",)):
    """The batch files and meta file of a tiny CIFAR-10 in the published layout."""
    rng = np.random.default_rng(0)
    names = [f"data_batch_{i}" for i in range(1, 6)] + ["test_batch"]
    files = {}
    for name, n in zip(names, list(rows) + [test_rows]):
        entry = {"data": rng.integers(0, 256, size=(n, 3072), dtype=np.uint8)}
        entry["fine_labels" if name in fine_labels_in else "labels"] = rng.integers(0, 10, size=n).tolist()
        files[name] = pickle.dumps(entry, protocol=2)
    files["batches.meta"] = pickle.dumps({"label_names": [f"class{i}" for i in range(10)]}, protocol=2)
    return files


@pytest.fixture
def cifar(server):
    """A CIFAR10_Dataset subclass pointing at the local server, and its files."""
    files = cifar_files()
    archive = tar_bytes([(f"cifar-10-batches-py/{name}", content) for name, content in files.items()])
    server.files["/cifar/archive.tar.gz"] = archive

    class LocalCifar(CIFAR10_Dataset):
        url = server.url("/cifar/archive.tar.gz")
        tgz_md5 = md5(archive)
        train_list = [[f"data_batch_{i}", md5(files[f"data_batch_{i}"])] for i in range(1, 6)]
        test_list = [["test_batch", md5(files["test_batch"])]]
        meta = {"filename": "batches.meta", "key": "label_names", "md5": md5(files["batches.meta"])}

    LocalCifar.files = files
    return LocalCifar


def split_oracle(files, names):
    entries = [pickle.loads(files[name], encoding="latin1") for name in names]
    images = np.vstack([e["data"] for e in entries]).reshape(-1, 3, 32, 32)
    labels = sum((e.get("labels", e.get("fine_labels")) for e in entries), [])
    return images, labels


def test_cifar_downloads_and_serves_the_training_split(cifar, server, tmp_path, capsys):
    ds = cifar(str(tmp_path / "root"), "TRAIN")
    images, labels = split_oracle(cifar.files, [f"data_batch_{i}" for i in range(1, 6)])
    assert ds.data.shape == (9, 3, 32, 32) and ds.data.dtype == np.uint8 and len(ds) == 9
    np.testing.assert_array_equal(ds.data, images)
    assert ds.labels.tolist() == labels and ds.train is True and ds.extra_repr() == "Split: Train"
    assert ds.classes[0] == ds.idx_to_class[0] == "class0" and len(ds.idx_to_class) == 10
    image, label = ds[-1]
    np.testing.assert_array_equal(image, images[-1])
    assert label == labels[-1] and np.issubdtype(type(label), np.integer)
    assert ds[2.7][1] == labels[2]
    for bad in ("0", slice(0, 2)):
        with pytest.raises(TypeError, match="^Argument 'index' has incorrect type"):
            ds[bad]
    assert "Extracting" in capsys.readouterr().out
    requests = len(server.requests)
    test = cifar(str(tmp_path / "root"), "test")  # files present: nothing fetched again
    assert test.extra_repr() == "Split: Test" and len(test) == 3 and len(server.requests) == requests


@pytest.mark.parametrize("layout, transform, shape, warns", [
    ("HWC", None, (9, 32, 32, 3), False),
    ("HWC", lambda img: img, (9, 32, 32, 3), False),
    ("CHW", lambda img: img, (9, 32, 32, 3), True),
])
def test_cifar_layouts(cifar, tmp_path, recwarn, layout, transform, shape, warns):
    ds = cifar(str(tmp_path), layout=layout, transform=transform)
    assert ds.data.shape == shape
    texts = [str(w.message) for w in recwarn]
    assert texts == (["layout == `CHW` only supports transform is None,data is tranposed to `HWC`"] if warns else [])
    assert ds[0][0].shape == (32, 32, 3)


def test_cifar_refusals(cifar, server, tmp_path):
    with pytest.raises(Exception) as info:
        cifar(str(tmp_path), "Train")
    assert type(info.value) is Exception and str(info.value) == "data mode can only be train and test."
    assert server.requests == [] and os.listdir(tmp_path) == []
    for kwargs, name in (({"root": None}, "root"), ({"mode": b"train"}, "mode")):
        with pytest.raises(TypeError) as info:
            cifar(**{"root": str(tmp_path), **kwargs})
        assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got {type(kwargs[name]).__name__})"
    with pytest.raises(ValueError) as info:
        cifar(str(tmp_path), layout="hwc")
    assert str(info.value) == "`layout` should be `CHW` for [b,c,h,w] or `HWC` for [b,h,w,c]"


def test_cifar_root_with_home_shorthand(cifar, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    ds = cifar("~/cifar")
    assert ds.root == "~/cifar" and len(ds) == 9
    assert (tmp_path / "cifar" / "cifar-10-batches-py" / "test_batch").exists()


def test_cifar_restores_a_damaged_file_of_the_other_split(cifar, tmp_path):
    cifar(str(tmp_path), "test")
    damaged = tmp_path / "cifar-10-batches-py" / "test_batch"
    damaged.write_bytes(b"broken")
    ds = cifar(str(tmp_path), "train")
    assert len(ds) == 9 and damaged.read_bytes() == cifar.files["test_batch"]


def extract_into(folder, files, skip=()):
    folder.mkdir(parents=True)
    for name, content in files.items():
        if name not in skip:
            (folder / name).write_bytes(content)


def test_cifar_uses_an_extracted_folder_without_a_download(cifar, server, tmp_path):
    extract_into(tmp_path / "cifar-10-batches-py", cifar.files)
    ds = cifar(str(tmp_path), "test")
    assert len(ds) == 3 and server.requests == []
    assert sorted(os.listdir(tmp_path)) == ["cifar-10-batches-py"]


@pytest.mark.parametrize("setup, found", [
    ("nothing", "{root}/cifar-10-batches-py does not exist"),
    ("damaged", "{root}/cifar-10-batches-py/test_batch is not the published file"),
    ("missing", "{root}/cifar-10-batches-py/data_batch_4 is missing"),
    ("flat", "pass its parent folder as root"),
])
def test_cifar_failed_download_says_what_was_expected_where(cifar, server, tmp_path, setup, found):
    del server.files["/cifar/archive.tar.gz"]  # the download fails: 404
    root = tmp_path / "data"
    if setup == "damaged":
        extract_into(root / "cifar-10-batches-py", {**cifar.files, "test_batch": b"broken"})
    elif setup == "missing":
        extract_into(root / "cifar-10-batches-py", cifar.files, skip=("data_batch_4",))
    elif setup == "flat":
        extract_into(root, cifar.files)
    else:
        root.mkdir()
    with pytest.raises(urllib.error.HTTPError) as info:  # the download's own error, passed through
        cifar(str(root), "train")
    note = "\n".join(info.value.__notes__)
    assert found.format(root=root) in note
    assert f"{root}/cifar-10-batches-py" in note and f"{root}/cifar-10-python.tar.gz" in note
    assert cifar.url in note and cifar.tgz_md5 in note


class RecordingPickle:
    """Stands for the ``pickle`` module of the dataset module: records what is unpickled."""

    def __init__(self):
        self.loaded = []

    def loads(self, content, **kwargs):
        self.loaded.append(content)
        return pickle.loads(content, **kwargs)

    def load(self, f, **kwargs):
        return self.loads(f.read(), **kwargs)


def test_cifar_never_unpickles_unverified_bytes(cifar, tmp_path, monkeypatch):
    cifar(str(tmp_path), "train")
    batch = tmp_path / "cifar-10-batches-py" / "data_batch_3"
    tampered = pickle.dumps({"data": np.zeros((1, 3072), np.uint8), "labels": [0]})
    recorder = RecordingPickle()
    monkeypatch.setattr(data, "pickle", recorder)

    class WrongChecksum(cifar):
        train_list = [list(e) for e in cifar.train_list]
    WrongChecksum.train_list[2][1] = md5(tampered)  # the class expects other bytes than the archive holds
    batch.write_bytes(cifar.files["data_batch_3"])
    with pytest.raises(RuntimeError, match="^Dataset not found or corrupted"):
        WrongChecksum(str(tmp_path), "train")
    assert cifar.files["data_batch_3"] not in recorder.loaded

    # A file swapped after the integrity check is caught when it is read.
    recorder.loaded.clear()
    batch.write_bytes(tampered)
    monkeypatch.setattr(cifar, "_check_integrity", lambda self: True)
    with pytest.raises(RuntimeError, match="^Dataset not found or corrupted"):
        cifar(str(tmp_path), "train")
    assert tampered not in recorder.loaded and len(recorder.loaded) == 2  # data_batch_1 and 2 only


def test_cifar_damaged_meta_file(cifar, tmp_path):
    cifar(str(tmp_path), "test")
    (tmp_path / "cifar-10-batches-py" / "batches.meta").write_bytes(b"x")
    with pytest.raises(RuntimeError) as info:
        cifar(str(tmp_path), "test")
    assert str(info.value) == ("Dataset metadata file not found or corrupted. "
                               "You can use download=True to download it")


# ---- MNIST --------------------------------------------------------------------------------------


@pytest.fixture
def mnist(server, monkeypatch):
    raw = {name: os.urandom(200 + i) for i, name in enumerate(data.key_file.values())}
    for name, content in raw.items():
        server.files["/mnist/" + name] = gzip.compress(content)
    monkeypatch.setattr(data, "url_base", server.url("/mnist/"))
    return raw


def test_mnist_download_and_copies(mnist, server, tmp_path, capsys):
    download_mnist(str(tmp_path))
    assert capsys.readouterr().out == "".join(f"Downloading {name} ... \nDone\n" for name in mnist)
    for name, content in mnist.items():
        assert gzip.decompress((tmp_path / name).read_bytes()) == content
        assert (tmp_path / name[:-3].replace("-idx", ".idx")).read_bytes() == content
    assert len(os.listdir(tmp_path)) == 8
    requests = len(server.requests)
    download_mnist(str(tmp_path))
    assert capsys.readouterr().out == "" and len(server.requests) == requests
    assert len(os.listdir(tmp_path)) == 12
    for name, content in mnist.items():
        assert (tmp_path / name[:-3]).read_bytes() == content


def test_mnist_interrupted_fetch_and_decompression_leave_nothing_partial(mnist, server, tmp_path):
    name = "train-images-idx3-ubyte.gz"
    server.cut["/mnist/" + name] = 50
    with pytest.raises(urllib.error.ContentTooShortError):
        data._download_mnist(str(tmp_path), name)
    assert os.listdir(tmp_path) == []
    # An archive that breaks off inside its stream: no copy is written.
    (tmp_path / name).write_bytes(server.files["/mnist/" + name][:60])
    with pytest.raises(EOFError):
        data._download_mnist(str(tmp_path), name)
    assert os.listdir(tmp_path) == [name]
    (tmp_path / name).write_bytes(server.files["/mnist/" + name])
    data._download_mnist(str(tmp_path), name)
    assert (tmp_path / name[:-3]).read_bytes() == mnist[name]


def test_sdk_templates_are_placeholders_without_the_sdk():
    from pytorvane.qnn import bm3

    if not getattr(bm3, "_PLACEHOLDERS", False):
        pytest.skip("the SDK-v3 layer package is built: its templates are real")

    for name in ("AngleEmbeddingCircuit", "BasicEntanglerTemplate", "IQPEmbeddingCircuits",
                 "StronglyEntanglingTemplate"):
        assert getattr(data, name) is getattr(bm3, name)
        with pytest.raises(ModuleNotFoundError, match=f"^{name} needs the quantum programming SDK v3"):
            getattr(bm3, name)(2)
