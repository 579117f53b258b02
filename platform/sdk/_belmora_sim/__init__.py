"""Engine shared by the SDK stand-ins (versions 2 and 3): operation model, gate
table, simulators on the native core's kernels, Pauli algebra, VeltorIR
writer and parser, cloud task store, client and emulator."""
