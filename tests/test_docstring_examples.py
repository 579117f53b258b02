"""The examples in the docstrings of the distributed, tensor-network, adapter
and model classes run as written: each in a fresh interpreter in a temporary
directory (the ones that write files write them there); an example whose
heading names ``mpirun -n 2`` runs under ``mpirun -n 2 python -m mpi4py``, one
that names ``torchrun`` under ``torchrun --standalone --nproc_per_node=2``.
The package docstrings of those families name their entry points, and the
names resolve."""

import importlib
import inspect
import os
import pathlib
import re
import sys
import textwrap

import pytest

from tests.helpers import mpirun, run_session

REPO = pathlib.Path(__file__).resolve().parent.parent

# Class, function or module -> the optional packages its example imports.
EXAMPLES = {
    "pytorvane.distributed.qubits_reorder.distributed_qengine.DistributedQEngine": ["mpi4py"],
    "pytorvane.distributed.qubits_reorder.shard_vqc.DistQnLayerAdjoint": ["mpi4py"],
    "pytorvane.distributed.hybrid.wrapper.HybridParallelTrainingWrapper": ["mpi4py"],
    "pytorvane.distributed.qubits_reorder.qubit_swapper.QubitsPermutation": [],
    "pytorvane.distributed.qubits_reorder.qubit_swapper.QubitReorder": ["mpi4py"],
    "pytorvane.distributed.qubits_reorder.qubit_swapper.QubitReorderOp": [],
    "pytorvane.distributed.qubits_reorder.reorder_stub.QubitReorderMock": [],
    "pytorvane.distributed.hybrid.grid.HybridParallelGrid": ["mpi4py"],
    "pytorvane.distributed.hybrid.topo.HybridTopology": [],
    "pytorvane.distributed.hybrid.schedule.HybridTrainSchedule": [],
    "pytorvane.distributed.qubits_reorder.shard_vqc_torch": ["torch"],
    "pytorvane.distributed.hybrid.hybrid_distributed_qengine.HybridDistributedQEngine": ["mpi4py"],
    "pytorvane.qnn.vqc.tn.torch.qgateop.TNQEngine": ["torch", "jax"],
    "pytorvane.qnn.vqc.tn.torch.qgateop.TNQModule": ["torch", "jax"],
    "pytorvane.qnn.vqc.tn.torch.qgateop.Operation": ["torch", "jax"],
    "pytorvane.qnn.vqc.tn.torch.qreadout.HermitianExpval": ["torch", "jax"],
    "pytorvane.qnn.vqc.tn.torch.qreadout.MeasureAll": ["torch", "jax"],
    "pytorvane.qnn.vqc.tn.torch.qreadout.Probability": ["torch", "jax"],
    "pytorvane.qnn.vqc.tn.torch.qreadout.Samples": ["torch", "jax"],
    "pytorvane.qnn.vqc.tn.torch.qreadout.VQC_Purity": ["torch", "jax"],
    "pytorvane.qnn.vqc.tn.torch.qreadout.VQC_DensityMatrixFromQstate": ["torch", "jax"],
    "pytorvane.qnn.utils.qiskitadapter.QiskitAdapterV2": ["qiskit"],
    "pytorvane.qnn.utils.cirqadapter.CirqAdapter": ["cirq"],
    "pytorvane.qnn.utils.interop_layer.Compatiblelayer": [],
    "pytorvane.qnn.qrecur.qrecur.QRecur": [],
    "pytorvane.qnn.qmemcell.qmemcell.QMemCell": [],
    "pytorvane.qnn.qgatedcell.qgatedcell.QGatedCell": [],
    "pytorvane.qnn.qrecur.circuit.CirCuit_QRecur": [],
    "pytorvane.qnn.quan.qpatchconv.QPatchConv": [],
    "pytorvane.qnn.qpercnet.qpercnet.QPercNetModel": [],
    "pytorvane.qnn.qpercnet.qpercnet.build_qpercnet_vqc": [],
    "pytorvane.qnn.qrl.QRL.QRLModel": [],
    "pytorvane.qnn.ttnetlayer.TTNetLayer.TTNetLayer": [],
    "pytorvane.qnn.qreupload_vqc.qreupload_vqc.QDRL": [],
    "pytorvane.qnn.qdrl.torvane_model.vmodel": ["pybelmora3"],
    "pytorvane.qnn.qcentroids.QCentroids.QCentroids": ["pybelmora", "matplotlib"],
    "pytorvane.qnn.qgan.qgen_tools.QGANLayer": ["pybelmora3"],
    "pytorvane.qnn.qgan.qgen_tools.QuantumGenerator": ["pybelmora3"],
    "pytorvane.qnn.qgan.qgen_tools.ClassicDiscriminator": ["pybelmora3"],
    "pytorvane.qnn.qcnn.qfilter.QFilter": ["pybelmora3"],
    "pytorvane.qnn.qcnn.qfilter.QPatchConv": ["pybelmora3"],
    "pytorvane.qnn.qgan.qgen_tools.QGANAPI": ["pybelmora3"],
    "pytorvane.qnn.svm.qkernel_svm.vqc_qsvm": ["pybelmora3"],
    "pytorvane.qnn.qsvm.qsvm.QSVM": ["pybelmora"],
    "pytorvane.qnn.qsvm.qsvm.InitQEngine": ["pybelmora"],
    "pytorvane.qnn.svm._quantum_kernel": ["pybelmora3"],
    "pytorvane.qnn.qp.qperceptron.QuantumNeuron": ["pybelmora3"],
    "pytorvane.qnn.qaoa.qaoa.QAOA": ["pybelmora", "networkx"],
    "pytorvane.qnn.ansatz.HardwareEfficientAnsatz": ["pybelmora"],
    "pytorvane.qnn.bm3.hybird_vqc_belmora.HybirdVQCBelmora3QVMLayer": ["pybelmora3"],
    "pytorvane.qnn.bm3.hybird_vqc_belmora.VQCBelmoraForwardLayer": ["pybelmora3"],
}

_HEADING = re.compile(r"^(?P<indent>[ \t]*)(?P<head>[^\n]*(?:Example|Exmaple)[^\n]*)::[ \t]*\n", re.M)


def _resolve(dotted):
    try:
        return importlib.import_module(dotted)
    except ModuleNotFoundError:
        module, _, name = dotted.rpartition(".")
        return getattr(importlib.import_module(module), name)


def _examples(doc):
    """(heading, code) of each literal block introduced by an example heading."""
    found = []
    for match in _HEADING.finditer(doc):
        lines, indent = [], len(match["indent"].expandtabs())
        for line in doc[match.end():].splitlines():
            if line.strip() and len(line) - len(line.lstrip()) <= indent:
                break
            lines.append(line)
        found.append((match["head"].strip(), textwrap.dedent("\n".join(lines)).strip() + "\n"))
    return found


def _env():
    path = os.pathsep.join([str(REPO)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    return {"PYTHONPATH": path, "MPLBACKEND": "Agg"}  # the examples that plot draw off screen


@pytest.mark.parametrize("dotted", sorted(EXAMPLES))
def test_the_docstring_example_runs(dotted, tmp_path):
    for package in EXAMPLES[dotted]:
        pytest.importorskip(package)
    obj = _resolve(dotted)
    doc = (obj.__dict__.get("__doc__") if inspect.isclass(obj) else obj.__doc__) or ""
    examples = _examples(doc)
    assert examples, f"{dotted} has no example"
    for heading, code in examples:
        script = tmp_path / "example.py"
        script.write_text(code)
        if "mpirun -n 2" in heading:
            mpirun([sys.executable, "-m", "mpi4py", str(script)], 2, timeout=300, env=_env(), cwd=tmp_path)
            continue
        command = [sys.executable, str(script)]
        if "torchrun" in heading:
            command[1:1] = ["-m", "torch.distributed.run", "--standalone", "--nproc_per_node=2"]
        run_session(command, f"{dotted}: {heading}\n{code}", 300, _env(), tmp_path)


# Package -> the entry points its docstring names (paths relative to the package).
ENTRY_POINTS = {
    "pytorvane.distributed.qubits_reorder": ["distributed_qengine.DistributedQEngine", "DistQnLayerAdjoint",
                                             "distributed_qengine_torch.TorchDistributedQEngine",
                                             "shard_vqc_torch.TorchDistQnLayerAdjoint"],
    "pytorvane.distributed.hybrid": ["wrapper.HybridParallelTrainingWrapper", "HybridDistributedQEngine",
                                     "grid.HybridParallelGrid", "topo.HybridTopology",
                                     "schedule.HybridTrainSchedule", "engine.HybridQuantumPipelineEngine"],
    "pytorvane.qnn.vqc.tn": ["torch.qgateop.TNQEngine", "torch.qgateop.TNQModule", "torch.qreadout.MeasureAll",
                             "tn_core.Circuit", "tn_core.MPSCircuit"],
    "pytorvane.qnn.vqc.tn.torch": ["qgateop.TNQEngine", "qgateop.TNQModule", "qreadout.MeasureAll",
                                   "jax_link.jax_circuit_torch_autograd"],
    "pytorvane.qnn.utils": ["qiskitadapter.QiskitAdapter", "cirqadapter.CirqAdapter",
                            "interop_layer.Compatiblelayer"],
    "pytorvane.qnn.utils.qiskitadapter": ["QiskitAdapter", "QiskitAdapterV2"],
    "pytorvane.qnn.utils.cirqadapter": ["CirqAdapter"],
    "pytorvane.qnn.qgan": ["qgen_tools.QGANAPI", "qgen_tools.QGANLayer", "qgen_tools.QuantumGenerator",
                           "qgen_tools.ClassicDiscriminator"],
    "pytorvane.qnn.svm": ["qkernel_svm.vqc_qsvm", "qkernel_svm.gen_vqc_qsvm_data"],
    "pytorvane.qnn.qsvm": ["qsvm.QSVM"],
    "pytorvane.qnn.quan": ["qpatchconv.QPatchConv"],
    "pytorvane.qnn.qrl": ["QRL.QRLModel"],
    "pytorvane.qnn.ttnetlayer": ["TTNetLayer.TTNetLayer"],
    "pytorvane.qnn.qpercnet": ["qpercnet.QPercNetModel"],
    "pytorvane.qnn.qcentroids": ["QCentroids.QCentroids"],
}


@pytest.mark.parametrize("package", sorted(ENTRY_POINTS))
def test_package_docstring_names_entry_points_that_resolve(package):
    doc = importlib.import_module(package).__doc__ or ""
    for name in ENTRY_POINTS[package]:
        assert f"``{name}``" in doc, (package, name)
        module, _, attr = f"{package}.{name}".rpartition(".")
        try:
            home = importlib.import_module(module)
        except ModuleNotFoundError as missing:  # an optional package the module needs (torch, an SDK, ...)
            if (missing.name or "").startswith("pytorvane"):
                raise
            pytest.skip(f"{module} needs {missing.name}")
        assert callable(getattr(home, attr)), name
