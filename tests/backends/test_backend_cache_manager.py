import functools

import pytest

from pytorvane.backends import CacheManager


class Cache:
    """Counts how often it is cleared; fails when told to."""

    def __init__(self, fails=False):
        self.cleared = 0
        self.fails = fails

    def cache_clear(self):
        if self.fails:
            raise RuntimeError("clear failed")
        self.cleared += 1


def test_clear_all_on_no_registrations():
    assert CacheManager().clear_all() is None


def test_clear_all_clears_each_registration_and_skips_plain_functions():
    manager = CacheManager()
    twice, after_plain = Cache(), Cache()
    for entry in (twice, len, twice, after_plain):
        manager.register(entry)

    manager.clear_all()

    assert (twice.cleared, after_plain.cleared) == (2, 1)


def test_register_above_lru_cache_keeps_the_memoised_function():
    manager = CacheManager()
    computed = []

    @manager.register
    @functools.lru_cache(maxsize=None)
    def double(x):
        computed.append(x)
        return 2 * x

    assert manager._cached_functions == [double]
    double(4), double(4)
    manager.clear_all()
    assert double(4) == 8 and computed == [4, 4]


def test_a_failing_clear_stops_the_round():
    manager = CacheManager()
    before, after = Cache(), Cache()
    for entry in (before, Cache(fails=True), after):
        manager.register(entry)

    with pytest.raises(RuntimeError, match="clear failed"):
        manager.clear_all()

    assert (before.cleared, after.cleared) == (1, 0)
    assert len(manager._cached_functions) == 3
