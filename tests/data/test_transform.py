"""Image transforms, compared with Pillow, numpy and torch called directly."""

import numpy as np
import pytest
import torch
from PIL import Image

from pytorvane.data.batchfeed import BatchFeed
from pytorvane.data.data import Dataset
from pytorvane.data.transform import (TransformCenterCrop, TransformCompose, TransformNormalize, TransformResize,
                                      TransformToTensor)
from pytorvane.dtype import get_default_dtype, kfloat32, kfloat64, kint64, set_default_dtype
from pytorvane.tensor import QTensor


def image(shape, seed=0):
    return np.random.default_rng(seed).integers(0, 256, size=shape, dtype=np.uint8)


@pytest.mark.parametrize("size, shape, expected", [
    (32, (100, 200, 3), (32, 32, 3)),
    ((64, 32), (100, 200, 3), (32, 64, 3)),
    ((5, 7), (10, 12), (7, 5)),
])
def test_resize_matches_pillow(size, shape, expected):
    img = image(shape)
    out = TransformResize(size)(img)
    pair = (size, size) if isinstance(size, int) else size
    assert out.shape == expected
    np.testing.assert_array_equal(out, np.array(Image.fromarray(img).resize(pair)))


@pytest.mark.parametrize("shape, size, top, left", [
    ((7, 9), 4, 2, 2),        # 1.5 and 2.5 both round to 2
    ((5, 5), (4, 4), 0, 0),   # 0.5 rounds to 0
    ((11, 8, 3), (4, 3), 4, 2),
    ((6, 6), (6, 6), 0, 0),
])
def test_center_crop_window(shape, size, top, left):
    img = image(shape)
    th, tw = (size, size) if isinstance(size, int) else size
    out = TransformCenterCrop(size)(img)
    np.testing.assert_array_equal(out, img[top:top + th, left:left + tw])
    out[...] = 0
    assert img.any()  # the result never aliases the input


def test_center_crop_of_a_pillow_image():
    img = image((5, 6, 3))
    np.testing.assert_array_equal(TransformCenterCrop((3, 3))(Image.fromarray(img)), img[1:4, 2:5])


@pytest.mark.parametrize("shape, size", [((4, 6), (5, 2)), ((4, 6), (2, 7)), ((3, 3, 3), 4)])
def test_center_crop_larger_than_the_image_is_refused(shape, size):
    with pytest.raises(ValueError) as info:
        TransformCenterCrop(size)(image(shape))
    th, tw = (size, size) if isinstance(size, int) else size
    assert str(info.value) == f"crop size ({th}, {tw}) is larger than the image size ({shape[0]}, {shape[1]})"


@pytest.mark.parametrize("size", [(2, -1), (-3, 2), -1])
def test_center_crop_with_a_negative_side_is_refused(size):
    with pytest.raises(ValueError) as info:
        TransformCenterCrop(size)(image((5, 5, 3)))
    th, tw = (size, size) if isinstance(size, int) else size
    assert str(info.value) == f"crop size ({th}, {tw}) is negative for the image size (5, 5)"


@pytest.mark.parametrize("size, img", [((1, 2, 3), image((4, 4))), (3, np.zeros(4))])
def test_center_crop_unpacking_errors(size, img):
    with pytest.raises(ValueError):
        TransformCenterCrop(size)(img)


@pytest.mark.parametrize("array", [np.full((2, 3, 3), 255, np.uint8), np.random.default_rng(1).random((4, 5, 3))])
def test_to_tensor_is_chw_over_255_in_the_default_dtype(array):
    t = TransformToTensor()(array)
    assert t.dtype == get_default_dtype() == kfloat32 and t.shape == [3, array.shape[0], array.shape[1]]
    np.testing.assert_allclose(t.to_numpy(), array.transpose(2, 0, 1) / 255, rtol=1e-6)


def test_to_tensor_reads_the_default_dtype_at_each_call():
    set_default_dtype(kfloat64)
    try:
        assert TransformToTensor()(image((2, 2, 3))).dtype == kfloat64
    finally:
        set_default_dtype(kfloat32)


@pytest.mark.parametrize("pic, error, text", [
    ([[1]], TypeError, "pic should be ndarray. Got <class 'list'>"),
    (Image.new("RGB", (2, 2)), TypeError, "pic should be ndarray. Got <class 'PIL.Image.Image'>"),
    (np.zeros(4), ValueError, None),
])
def test_to_tensor_refusals(pic, error, text):
    with pytest.raises(error) as info:
        TransformToTensor()(pic)
    if text:
        assert str(info.value) == text


def _mode_1(shape):
    """A Pillow mode-"1" image as numpy gives it: bool, True held as byte 255."""
    mask = np.array(Image.fromarray(image(shape)).convert("1"))
    assert mask.dtype == np.bool_ and 255 in mask.view(np.uint8)
    return mask


@pytest.mark.parametrize("pic", [
    image((4, 5)),                       # grayscale: one channel
    image((4, 5, 3))[:, ::-1],           # flipped left to right
    image((4, 5))[::-1, ::-1],
    _mode_1((4, 5)),
    _mode_1((4, 6))[:, ::-2],
], ids=["grayscale", "flipped", "flipped-grayscale", "mode-1", "mode-1-flipped"])
def test_to_tensor_takes_the_images_torch_takes(any_backend, pic):
    # torch's ToTensor: an HW array is one channel, True is 1 (over 255 here).
    hwc = pic[:, :, None] if pic.ndim == 2 else pic
    want = hwc.transpose(2, 0, 1).astype(np.float32) / np.float32(255)
    t = TransformToTensor()(pic)
    assert t.shape == list(want.shape)
    np.testing.assert_allclose(np.asarray(t), want, rtol=1e-6)


@pytest.mark.parametrize("mean, std", [([0.5, 0.2, 0.1], [0.5, 0.25, 2.0]), (0.3, 0.5)])
def test_normalize_in_place(mean, std):
    values = np.random.default_rng(2).random((3, 4, 5)).astype(np.float32)
    t = QTensor(values)
    out = TransformNormalize(mean, std)(t)
    m = np.asarray(mean, np.float32).reshape(-1, 1, 1) if isinstance(mean, list) else mean
    s = np.asarray(std, np.float32).reshape(-1, 1, 1) if isinstance(std, list) else std
    assert out is t
    np.testing.assert_allclose(t.to_numpy(), (values - m) / s, rtol=1e-6)


@pytest.mark.parametrize("shape, mean, std, bad", [
    ((3, 2, 2), [0.5, 0.5, 0.5], [0.5, 0.5], "std"),
    ((3, 2, 2), [0.5, 0.5], [0.5, 0.5, 0.5], "mean"),
    ((2, 2), [0.5, 0.5, 0.5], 0.5, "mean"),           # would widen the tensor
    ((3, 2, 2), 0.5, np.ones((2, 3, 2, 2)), "std"),
], ids=["std", "mean", "widening", "rank"])
def test_a_refused_normalize_leaves_the_tensor_unchanged(shape, mean, std, bad):
    values = np.random.default_rng(3).random(shape).astype(np.float32)
    t = QTensor(values.copy())
    with pytest.raises(ValueError, match=f"^{bad} of shape"):
        TransformNormalize(mean, std)(t)
    np.testing.assert_array_equal(t.to_numpy(), values)


def test_normalize_broadcasts_over_a_leading_batch_axis():
    values = np.random.default_rng(4).random((2, 3, 2, 2)).astype(np.float32)
    t = TransformNormalize([0.1, 0.2, 0.3], [0.5, 1.0, 2.0])(QTensor(values))
    want = (values - np.float32([0.1, 0.2, 0.3]).reshape(3, 1, 1)) / np.float32([0.5, 1.0, 2.0]).reshape(3, 1, 1)
    np.testing.assert_allclose(t.to_numpy(), want, rtol=1e-6)


def test_compose_runs_in_order_and_empty_returns_the_input():
    img = image((40, 60, 3))
    chain = TransformCompose([TransformResize(36), TransformCenterCrop(32), TransformToTensor(),
                              TransformNormalize([0.5] * 3, [0.5] * 3)])
    expected = np.array(Image.fromarray(img).resize((36, 36)))[2:34, 2:34].transpose(2, 0, 1) / 255
    np.testing.assert_allclose(chain(img).to_numpy(), (expected - 0.5) / 0.5, rtol=1e-5, atol=1e-6)
    assert TransformCompose([])(img) is img



class _Images(Dataset):
    def __init__(self, images, transform):
        self.images, self.transform = images, transform

    def __getitem__(self, i):
        return self.transform(self.images[i])

    def __len__(self):
        return len(self.images)


@pytest.mark.parametrize("channels, mean, std", [
    (1, [0.1307], [0.3081]),
    (3, [0.485, 0.456, 0.406], [0.229, 0.224, 0.225]),
    (3, 0.5, 0.25),
])
@pytest.mark.parametrize("default", [kfloat32, kfloat64])
def test_batches_equal_torchs_bit_for_bit(any_backend, channels, mean, std, default):
    # Every 8-bit value in every channel; batches of 5 leave a short last one.
    images = np.random.default_rng(5).permutation(np.tile(np.arange(256, dtype=np.uint8), channels * 2))
    images = images.reshape(-1, 4, 4, channels)
    dtype = {kfloat32: torch.float32, kfloat64: torch.float64}[default]
    m, s = (torch.tensor(v, dtype=dtype).reshape(-1, 1, 1) if isinstance(v, list) else v for v in (mean, std))
    reference = torch.utils.data.DataLoader(
        _Images(images, lambda img: torch.from_numpy(img).permute(2, 0, 1).to(dtype).div_(255).sub_(m).div_(s)),
        batch_size=5)
    set_default_dtype(default)
    try:
        ours = BatchFeed(_Images(images, TransformCompose([TransformToTensor(), TransformNormalize(mean, std)])),
                         batch_size=5)
        batches = [np.asarray(b) for b in ours]
    finally:
        set_default_dtype(kfloat32)
    want = [b.numpy() for b in reference]
    assert len(batches) == len(want) == 7
    for got, ref in zip(batches, want):
        assert got.dtype == ref.dtype and got.shape == ref.shape
        np.testing.assert_array_equal(got, ref)


def test_normalize_reads_its_values_and_the_tensor_at_every_call():
    values = np.random.default_rng(6).random((2, 3, 2, 2))
    norm = TransformNormalize([0.5, 0.25, 0.125], [2.0, 4.0, 8.0])
    # Each step follows a call on the same kind of tensor, unless it says otherwise.
    steps = [
        (np.float32, (3, 2, 2), lambda: None),
        (np.float32, (3, 2, 2), lambda: norm.mean.__setitem__(1, 0.75)),  # the same list, changed in place
        (np.float32, (3, 2, 2), lambda: setattr(norm, "std", 0.5)),
        (np.float32, (2, 3, 2, 2), lambda: None),  # a leading batch axis
        (np.float64, (2, 3, 2, 2), lambda: None),  # another dtype
        (np.float64, (2, 3, 2, 2), lambda: setattr(norm, "mean", np.array([0.1, 0.2, 0.3]))),
        (np.float64, (2, 3, 2, 2), lambda: norm.mean.__setitem__(0, 0.9)),  # the same array, changed in place
    ]
    for dtype, shape, change in steps:
        change()
        m, s = (np.asarray(v, dtype).reshape(-1, 1, 1) if np.ndim(v) == 1 else np.asarray(v, dtype)
                for v in (norm.mean, norm.std))
        x = values[(0,) * (4 - len(shape))].astype(dtype)
        out = norm(QTensor(x))
        assert out.dtype == {np.float32: kfloat32, np.float64: kfloat64}[dtype]
        np.testing.assert_array_equal(out.to_numpy(), (x - m) / s)


def test_a_refused_normalize_after_an_accepted_one_leaves_the_tensor_unchanged():
    norm = TransformNormalize([0.5, 0.5, 0.5], [0.5, 0.5, 0.5])
    norm(QTensor(np.ones((3, 2, 2), np.float32)))
    values = np.random.default_rng(7).random((2, 2, 2)).astype(np.float32)
    t = QTensor(values.copy())
    with pytest.raises(ValueError, match="^mean of shape"):
        norm(t)
    np.testing.assert_array_equal(t.to_numpy(), values)


def test_normalize_refuses_an_integer_tensor_before_changing_it():
    t = QTensor(np.arange(4).reshape(1, 2, 2))
    with pytest.raises(TypeError, match="^TransformNormalize needs a floating-point or complex tensor, got"):
        TransformNormalize([1], [2])(t)
    assert t.dtype == kint64
    np.testing.assert_array_equal(t.to_numpy(), np.arange(4).reshape(1, 2, 2))


@pytest.mark.parametrize("change", [
    lambda norm: norm.std.__setitem__(0, -0.0),  # the same list, changed in place
    lambda norm: setattr(norm, "std", [-0.0, 1.0]),
], ids=["in-place", "new-list"])
def test_normalize_follows_the_sign_of_a_zero(change):
    norm = TransformNormalize([0.0, 0.0], [0.0, 1.0])
    x = np.array([[[1.0]], [[-1.0]]], np.float32)
    firsts = []
    for step in range(2):
        if step:
            change(norm)
        with np.errstate(divide="ignore"):
            want = x / np.asarray(norm.std, np.float32).reshape(-1, 1, 1)
        got = norm(QTensor(x.copy())).to_numpy()
        np.testing.assert_array_equal(got, want)
        firsts.append(got[0, 0, 0])
    assert firsts == [np.inf, -np.inf]


def test_normalize_follows_the_sign_of_a_zero_number():
    norm = TransformNormalize(0.0, 0.0)
    assert norm(QTensor(np.ones((1, 1, 1), np.float32))).to_numpy().item() == np.inf
    norm.std = -0.0
    assert norm(QTensor(np.ones((1, 1, 1), np.float32))).to_numpy().item() == -np.inf
