"""Recurrent layers against torch.nn: LSTM, GRU and RNN forward + backward
(through the sum of the outputs), the LSTM forward alone, a stacked
bidirectional LSTM, the packed-sequence LSTM and a small overhead-bound
LSTM. float32, batch-first, every weight trained.

    python benchmarks/bench_recurrent.py [--quick] [--filter TEXT] [--threads 1,8]

Each library runs in a process of its own at 1 thread and at the core count
(see _harness.py); the ratio is pytorvane's time over torch's better one.

Targets: LSTM (T 64, B 32, in = hidden = 256) forward + backward and forward
alone <= 1.0x; GRU and RNN (tanh) on the same sizes <= 1.2x; two-layer
bidirectional LSTM (T 32, B 16, H 128) <= 1.2x; packed LSTM (32 sequences of
lengths 16..64, H 256) <= 1.3x; LSTM forward T 16, B 1, H 32 <= 1.5x.
"""

from _harness import Case, array, main

def lengths(batch, low, high):
    """`batch` lengths spread evenly over [low, high], longest first."""
    return [high - (high - low) * i // (batch - 1) for i in range(batch)]


def ours(kind, steps, batch, size, layers=1, bidirectional=False, backward=True, packed=False):
    import pytorvane.tensor as tv
    from pytorvane import nn
    from pytorvane.tensor import QTensor, no_grad

    cls = getattr(nn, ("Dynamic_" if packed else "") + kind)
    layer = cls(size, size, layers, batch_first=True, bidirectional=bidirectional)
    x = QTensor(array((batch, steps, size)), requires_grad=backward)
    if packed:  # the packed rows are the trained leaf
        x = tv.pack_pad_sequence(QTensor(array((batch, steps, size))), lengths(batch, steps // 4, steps), True, True)
        x = tv.PackedSequence(QTensor(x.data.to_numpy(), requires_grad=backward), x.batch_sizes, None, None)

    def run():
        out = layer(x)[0]
        return out.data if packed else out

    if not backward:
        def forward():
            with no_grad():
                run()

        return forward
    return lambda: run().sum().backward()


def theirs(kind, steps, batch, size, layers=1, bidirectional=False, backward=True, packed=False):
    import torch

    layer = getattr(torch.nn, kind)(size, size, layers, batch_first=True, bidirectional=bidirectional)
    x = torch.from_numpy(array((batch, steps, size))).requires_grad_(backward)
    if packed:  # the packed rows are the trained leaf
        x = torch.nn.utils.rnn.pack_padded_sequence(x.detach(), lengths(batch, steps // 4, steps), batch_first=True)
        x = torch.nn.utils.rnn.PackedSequence(x.data.requires_grad_(backward), x.batch_sizes)

    def run():
        out = layer(x)[0]
        return out.data if packed else out

    if not backward:
        def forward():
            with torch.no_grad():
                run()

        return forward
    return lambda: run().sum().backward()


def _with_kwargs(fn):
    def build(*args):
        *positional, kwargs = args
        return fn(*positional, **kwargs)

    return build


def cases():
    rows = [
        ("LSTM T64 B32 H256 fwd+bwd", ("LSTM", 64, 32, 256), {}),
        ("LSTM T64 B32 H256 fwd no_grad", ("LSTM", 64, 32, 256), {"backward": False}),
        ("GRU T64 B32 H256 fwd+bwd", ("GRU", 64, 32, 256), {}),
        ("RNN tanh T64 B32 H256 fwd+bwd", ("RNN", 64, 32, 256), {}),
        ("LSTM 2 layers bidir T32 B16 H128 fwd+bwd", ("LSTM", 32, 16, 128), {"layers": 2, "bidirectional": True}),
        ("Dynamic_LSTM 32 seqs len 16..64 H256 fwd+bwd", ("LSTM", 64, 32, 256), {"packed": True}),
        ("LSTM T16 B1 H32 fwd", ("LSTM", 16, 1, 32), {"backward": False}),
    ]
    return [Case(name, pytorvane=(_with_kwargs(ours), *args, kwargs), torch=(_with_kwargs(theirs), *args, kwargs))
            for name, args, kwargs in rows]


if __name__ == "__main__":
    main(cases)
