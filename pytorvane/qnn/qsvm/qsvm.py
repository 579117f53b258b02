"""Least-squares quantum SVM: the dual system solved by HHL on the SDK v2, the decision read
from one interference of a test branch and a training branch."""

import numpy as np

from pytorvane.qnn.qsvm import overlaptest
from pytorvane.qnn.qsvm.data_prep import input_normalize


class InitQEngine:
    """Owns one configured SDK-v2 CPU machine (``machinetype`` is accepted and not used).

    Example::

        from pytorvane.qnn.qsvm.qsvm import InitQEngine

        engine = InitQEngine()
        qubits = engine.m_machine.qAlloc_many(2)        # the SDK-v2 machine, configured for 64 qubits
        print(len(qubits))
    """

    def __init__(self, machinetype=""):
        import pybelmora as bm  # the SDK v2 is optional: only prediction needs it

        self.m_machine = bm.init_quantum_machine(bm.QEngineType.CPU)
        self.m_machine.set_configure(64, 64)

    def __del__(self):
        import pybelmora as bm

        machine = getattr(self, "m_machine", None)
        if machine is not None:
            bm.destroy_quantum_machine(machine)


class QSVM:
    """Quantum Support Vector Machine class

    Least squares on the swap-test kernel of the training vectors, solved by
    HHL; ``predict`` gives the class (+1 or -1) of one vector.

    Example::

        from pytorvane.qnn.qsvm.qsvm import QSVM

        model = QSVM([[1.0, 0.1], [0.9, 0.3], [0.1, 1.0], [0.2, 0.8]], [1, 1, -1, -1])
        print(model.predict([1.0, 0.0]), model.predict([0.05, 1.0]))   # 1 -1
    """

    def __init__(self, input_data, labels, c=0.6):
        """
        :param input_data: train data
        :param labels: train data labels
        :param c: regularization parameter,default = 0.6
        :return: qsvm instance
        """
        # Refused here, before the m^2 swap tests: each would otherwise surface only inside the
        # HHL builder of every predict (an infinite 1/C, a system of the wrong size).
        if float(c) == 0:
            raise ValueError("QSVM: the regularization parameter c must be non-zero (the system adds I / c)")
        # An array is rectangular already (and iterating a numpy matrix yields 1 x d rows).
        widths = {np.shape(input_data)[1]} if isinstance(input_data, np.ndarray) else {len(r) for r in input_data}
        if len(widths) > 1:
            raise ValueError(f"QSVM: the samples must have one length, got lengths {sorted(widths)}")
        samples, label_count = np.shape(input_data)[0], np.size(labels)
        if label_count != samples:
            raise ValueError(f"QSVM: {label_count} labels for {samples} samples")
        self.X_origin = input_data
        d = len(input_data[0])
        self.n = int(np.ceil(np.log2(d)))
        self.X = np.asmatrix(input_data)
        self.lable = np.asmatrix(labels)
        self.M = np.shape(input_data)[0]
        self.C = c
        self.kernel = overlaptest.get_kernel_matrix(self.X)

    def get_matrix(self):
        """The bordered system (A, b) of the least-squares SVM, padded to a power-of-two size."""
        unit = np.asmatrix(np.ones((self.M, 1)))
        eye = np.eye(self.M)
        zero = np.asmatrix(np.zeros((1, 1)))
        top = np.hstack((zero, unit.T))
        lower = np.hstack((unit, self.kernel + eye / float(self.C)))
        a = np.vstack((top, lower))
        b = np.vstack((zero, self.lable.T))
        s = self.M + 1
        if int(np.ceil(np.log2(s))) - np.log2(s) > 1e-6:
            p = 2 ** int(np.ceil(np.log2(s))) - s
            a = np.vstack((a, np.asmatrix(np.zeros((p, s)))))
            a = np.hstack((a, np.asmatrix(np.zeros((s + p, p)))))
            b = np.vstack((b, np.asmatrix(np.zeros((p, 1)))))
        return a, b

    def predict(self, testvec):
        """predict on testvec use qsvm model.

        :param testvec: input single sample
        :return: predict result
        """
        import pybelmora as bm

        a, b = self.get_matrix()
        holder = InitQEngine()
        machine = holder.m_machine
        a = a.flatten().getA()[0]
        b1 = b.flatten().getA()[0]
        bn = input_normalize([b1])[0]
        q_psi = machine.qAlloc_many(self.n)
        hhl = bm.HHLAlg(machine)
        hhl_cir = hhl.get_hhl_circuit(a.tolist(), bn.tolist()[0], 0)
        q_index = hhl.get_qubit_for_b()
        anc = hhl.get_ancillary_qubit()
        q_ctr = machine.qAlloc()
        prog = bm.QProg()
        c = machine.cAlloc_many(1)
        prog << bm.H(q_ctr) << cir_test(q_index, q_psi, testvec).control(q_ctr) << bm.X(anc).control(q_ctr) \
            << bm.X(q_ctr) << hhl_cir.control(q_ctr) << bm.Measure(anc, c[0]) \
            << cir_train(q_index, q_psi, self.X_origin).control([q_ctr]) << bm.X(q_ctr) << bm.H(q_ctr)
        res = machine.directly_run(prog)
        while not res["c0"]:
            res = machine.directly_run(prog)
        p = machine.get_prob_dict(q_ctr)["1"]
        if p - 0.5 > 0:
            return -1
        if p - 0.5 < 0:
            return 1
        return 0


def cir_test(q_index, q_psi, testvec):
    """(|0>|0> + sum over j >= 1 of |j>|testvec>) / sqrt(2^k) from all zeros."""
    import pybelmora as bm

    cir = bm.QWeave()
    for q in q_index:
        cir << bm.H(q)
    for q in q_index:
        cir << bm.X(q)
    cir << bm.amplitude_encode(q_psi, testvec).dagger().control(q_index)
    for q in q_index:
        cir << bm.X(q)
    cir << bm.amplitude_encode(q_psi, testvec)
    return cir


def cir_train(q_index, q_psi, x_origin):
    """Training vector i encoded on the data register where the index register holds i + 1."""
    import pybelmora as bm

    cir = bm.QWeave()
    k = len(q_index)
    for i, x_i in enumerate(x_origin):
        numeral = "{:b}".format(i + 1).rjust(k, "0")
        flips = [q_index[t] for t in range(k) if numeral[-(t + 1)] == "0"]
        for q in flips:
            cir << bm.X(q)
        cir << bm.amplitude_encode(q_psi, x_i).control(q_index)
        for q in flips:
            cir << bm.X(q)
    return cir
