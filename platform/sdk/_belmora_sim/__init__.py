"""Engine shared by the SDK stand-ins (versions 2 and 3): operation model, gate
table, simulators on the native core's kernels, Pauli algebra, VeltorIR
writer and parser, cloud task store, client and emulator.

The simulators call ``pytorvane._core``, so pytorvane must be importable (the
project's checkout on the path, as ``make`` arranges for tests and demos)."""
