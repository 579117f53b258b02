"""The package random seed and ``to_2tuple``."""

import subprocess
import sys

import pytest

from pytorvane import _core
from pytorvane.utils import get_random_seed, initializer, to_2tuple


def test_no_seed_reads_none_in_a_fresh_process():
    code = "import pytorvane.utils as u; print(u.get_random_seed())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "None"


@pytest.mark.parametrize("seed", [0, 7, 2**40])
def test_the_seed_set_on_the_core_is_read_back_everywhere(seed):
    _core.torvane.set_random_seed(seed)
    assert get_random_seed() == seed
    assert initializer.get_random_seed is get_random_seed


@pytest.mark.parametrize("value,pair", [
    (3, (3, 3)), (2.5, (2.5, 2.5)), ("ab", ("ab", "ab")), (None, (None, None)),
    ((1, 2), (1, 2)), ([4, 5], (4, 5)), (range(2), (0, 1)),
])
def test_to_2tuple(value, pair):
    assert to_2tuple(value) == pair


@pytest.mark.parametrize("value", [(1,), [1, 2, 3], ()])
def test_to_2tuple_refuses_other_lengths(value):
    with pytest.raises(ValueError, match="one value or a pair"):
        to_2tuple(value)
