"""The one-forward-one-backward schedule of a pipeline stage against the
worked examples and the timing rule (stage s runs the forward of micro-batch
m at step 2m + s and its backward at step 2m + 2S - 1 - s)."""

import pytest

from pytorvane.distributed.hybrid.schedule import HybridTrainSchedule
from pytorvane.distributed.pp.schedule import (
    BackwardPass as B,
    ForwardPass as F,
    LoadMicroBatch as L,
    OptimizerStep,
    RecvActivation as RA,
    RecvGrad as RG,
    ReduceGrads,
    ReduceTiedGrads,
    SendActivation as SA,
    SendGrad as SG,
    _is_even,
    _is_odd,
)

CLOSE = [ReduceTiedGrads(), ReduceGrads(), OptimizerStep()]

# (M, S, stage): the instruction lists of every step.
WORKED = {
    (3, 2, 0): [[L(0), F(0)], [SA(0)], [L(1), F(1)], [RG(0), SA(1), B(0)], [L(0), F(0)], [RG(1), SA(0), B(1)], [],
                [RG(0), B(0)] + CLOSE],
    (3, 2, 1): [[], [RA(0), L(0), F(0)], [B(0)], [SG(0), RA(1), L(1), F(1)], [B(1)], [SG(1), RA(0), L(0), F(0)],
                [B(0)], [SG(0)] + CLOSE],
    (2, 3, 1): [[], [RA(0), F(0)], [SA(0)], [RA(1), F(1)], [RG(0), SA(1), B(0)], [SG(0)], [RG(1), B(1)],
                [SG(1)] + CLOSE],
    (3, 1, 0): [[L(0), F(0)], [B(0)], [L(1), F(1)], [B(1)], [L(0), F(0)], [B(0)] + CLOSE],
    (0, 2, 0): [[], [CLOSE[0], CLOSE[1], CLOSE[2]]],
    (0, 1, 0): [],
}


@pytest.mark.parametrize("key", list(WORKED))
def test_worked_examples(key):
    assert list(HybridTrainSchedule(*key)) == WORKED[key]


@pytest.mark.parametrize("stages, micro_batches", [(1, 1), (2, 3), (3, 2), (4, 8), (4, 1), (5, 7)])
def test_every_stage_follows_the_timing_rule(stages, micro_batches):
    total = 2 * (micro_batches + stages - 1)
    streams = [list(HybridTrainSchedule(micro_batches, stages, s)) for s in range(stages)]
    for s, stream in enumerate(streams):
        sched = HybridTrainSchedule(micro_batches, stages, s)
        assert len(stream) == total
        buffers = sched.num_pipe_buffers()
        for m in range(micro_batches):
            assert F(m % buffers) in stream[2 * m + s]
            assert B(m % buffers) in stream[2 * m + 2 * stages - 1 - s]
        computed = [cmd for step in stream for cmd in step if isinstance(cmd, (F, B))]
        assert len(computed) == 2 * micro_batches
        assert stream[-1][-3:] == CLOSE and all(c not in step for step in stream[:-1] for c in CLOSE)
    # every send meets the matching receive of the neighbour in the same step
    for t in range(total):
        for s in range(stages - 1):
            assert sum(isinstance(c, SA) for c in streams[s][t]) == sum(isinstance(c, RA) for c in streams[s + 1][t])
            assert sum(isinstance(c, SG) for c in streams[s + 1][t]) == sum(isinstance(c, RG) for c in streams[s][t])
    assert not any(isinstance(c, (RA, SG)) for step in streams[0] for c in step)
    assert not any(isinstance(c, (SA, RG)) for step in streams[-1] for c in step)


@pytest.mark.parametrize("micro_batches, stages, stage, buffers", [
    (8, 4, 0, 4), (8, 4, 1, 3), (8, 4, 2, 2), (8, 4, 3, 2), (1, 4, 0, 2), (3, 8, 0, 3), (5, 3, 2, 2)])
def test_pipe_buffers(micro_batches, stages, stage, buffers):
    sched = HybridTrainSchedule(micro_batches, stages, stage)
    assert sched.num_pipe_buffers() == buffers
    assert [sched._buffer_idx(m) for m in range(micro_batches)] == [m % buffers for m in range(micro_batches)]
    with pytest.raises(AssertionError):
        sched._buffer_idx(micro_batches)
    with pytest.raises(AssertionError):
        sched._buffer_idx(-1)


def test_properties_and_validity():
    only = HybridTrainSchedule(2, 1, 0)
    assert only.is_first_stage and only.is_last_stage and only.num_micro_batches == 2
    middle = HybridTrainSchedule(2, 3, 1)
    assert (middle.prev_stage, middle.next_stage) == (0, 2)
    assert not middle.is_first_stage and not middle.is_last_stage
    assert [middle._valid_micro_batch(m) for m in (-1, 0, 1, 2)] == [False, True, True, False]
    assert [middle._valid_stage(s) for s in (-1, 0, 2, 3)] == [False, True, True, False]
    assert "it" not in vars(middle)


def test_iteration_restarts_and_next_before_iter():
    sched = HybridTrainSchedule(3, 2, 0)
    assert next(sched) == WORKED[(3, 2, 0)][0]  # a __next__ before any __iter__ starts at step 0
    assert next(sched) == WORKED[(3, 2, 0)][1]
    assert list(sched) == WORKED[(3, 2, 0)]  # __iter__ starts again
    with pytest.raises(StopIteration):
        next(sched)
    assert list(sched) == list(sched) == WORKED[(3, 2, 0)]
    first, second = sched.steps(), sched.steps()
    next(first)
    assert next(second) == next(iter(HybridTrainSchedule(3, 2, 0)))  # generators run independently


def test_instruction_records_compare_by_class_and_buffer():
    assert F(1) == F(1) and F(1) != F(0) and F(1) != B(1) and ReduceGrads() == ReduceGrads()
    assert ReduceGrads() != OptimizerStep()
    assert repr(SA(2)) == "SendActivation(2)" and repr(OptimizerStep()) == "OptimizerStep()"
    assert [bool(_is_even(n)) for n in range(4)] == [True, False, True, False]
    assert [bool(_is_odd(n)) for n in range(4)] == [False, True, False, True]
