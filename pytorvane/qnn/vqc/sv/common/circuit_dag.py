"""The dependency graph of a recorded circuit, grouped into parametrised layers.

Gates are ordered by the wires they share: a gate depends on the last gate
before it on each of its wires. A gate is *parametrised* here when it owns a
trainable parameter slot; gates with fixed or input-fed angles are ordinary
gates. The layer of a parametrised gate is the largest number of parametrised
gates on a dependency path that ends before it, so the gates of one layer
never depend on each other and act on disjoint wires; their generators
commute and can be measured together.

Every gate gets a stage: ``2k`` for an ordinary gate whose path holds ``k``
parametrised gates, ``2k + 1`` for a parametrised gate of layer ``k``. Stages
never decrease along a dependency, so playing the gates stage by stage is the
same circuit, and the gates of stages below ``2k + 1`` prepare the state that
layer ``k`` sees (the ones among them that are not its ancestors act on other
wires and commute with its generators). The queue of layer ``k`` is that
prefix, so each queue extends the one before it by the previous layer and the
gates between.
"""

__all__ = ["CircuitGraph"]


class CircuitGraph:
    """``CircuitGraph(ops, wires, train_params_indices)``: the gate records of
    ``ops`` (an op history; other records are skipped) on ``wires``, a gate
    being parametrised when one of its ``"param_index"`` slots is in
    ``train_params_indices``.

    ``ValueError`` for a gate on a wire outside ``wires`` and for a
    parametrised gate that owns several slots (the metric needs one parameter
    per gate: record the circuit with decomposition on)."""

    def __init__(self, ops, wires, train_params_indices):
        self.wires = [int(w) for w in wires]
        trainable = set(int(i) for i in train_params_indices)
        self.operations = [op for op in ops if op.get("kind", "op") == "op"]
        self.param_index = []  # the trainable slot of each gate, or None
        for op in self.operations:
            slots = list(op.get("param_index") or ())
            owned = [s for s in slots if s in trainable]
            if owned and len(slots) > 1:
                raise ValueError(
                    f"gate {op['name']!r} owns {len(slots)} parameters; a parametrised layer needs gates of one "
                    "parameter each: record the circuit with decomposition on")
            self.param_index.append(owned[0] if owned else None)
        self.stages = self._stages()
        self.num_layers = (max(self.stages) + 1) // 2 if self.stages else 0

    def _stages(self):
        front = dict.fromkeys(self.wires, 0)  # parametrised gates on the longest path so far, per wire
        stages = []
        for op, slot in zip(self.operations, self.param_index):
            wires = [int(w) for w in op["wires"]]
            unknown = [w for w in wires if w not in front]
            if unknown:
                raise ValueError(f"gate {op['name']!r} acts on wires {unknown} outside the circuit's {self.wires}")
            depth = max(front[w] for w in wires)
            after = depth + 1 if slot is not None else depth
            for w in wires:
                front[w] = after
            stages.append(2 * depth + 1 if slot is not None else 2 * depth)
        return stages

    def iterate_parametrized_layers(self):
        """Yields one record per parametrised layer, in layer order:
        ``(queue, curr_ops, param_idx, rest)``: the gates that prepare the
        state before the layer (stage order), the layer's gates and their
        trainable slots (circuit order, aligned), and the gates after it."""
        order = sorted(range(len(self.operations)), key=lambda i: self.stages[i])  # stable: circuit order within a stage
        for layer in range(self.num_layers):
            stage = 2 * layer + 1
            queue = [self.operations[i] for i in order if self.stages[i] < stage]
            members = [i for i in order if self.stages[i] == stage]
            rest = [self.operations[i] for i in order if self.stages[i] > stage]
            yield (queue, [self.operations[i] for i in members], [self.param_index[i] for i in members], rest)
