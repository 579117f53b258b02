"""MaxCut by the quantum approximate optimisation algorithm (QAOA).

``Hamiltonian_MaxCut`` turns a weighted graph into a Pauli-Z Hamiltonian whose
minimum is minus the maximum weighted cut. ``QAOA`` tabulates the energy of
every basis state once, then optimises the circuit's angles layer by layer
with scipy's bounded optimiser: random starts at layers 1 and 2, the
interpolated angles of the previous layer (``INTERP``) from layer 3 on. Each
evaluation of the objective is one state-vector simulation on the SDK v2 and
one probability-weighted sum over the table. ``write_excel_xls`` writes result
tables to ``.xls`` workbooks.
"""

import copy
import heapq

import numpy as np
import pybelmora as bm
import xlwt
from networkx import random_regular_graph
from scipy.optimize import minimize

__all__ = ["QAOA", "Hamiltonian_MaxCut", "pauli_zoperator_to_circuit", "INTERP", "write_excel_xls"]

_NOT_BETTER = ("\n!!! Layer 2 result not better than layer 1, likely insufficient random initial parameter "
               "trials !!!")


def write_excel_xls(path, sheet_name, value):
    """Write the table ``value`` to the sheet ``sheet_name`` of a new ``.xls``
    workbook at ``path``: inner sequence i becomes column i, its element j row j."""
    count = len(value)
    print("value = ", value)
    workbook = xlwt.Workbook()
    sheet = workbook.add_sheet(sheet_name)
    for i in range(count):
        for j in range(len(value[i])):
            sheet.write(j, i, value[i][j])
    workbook.save(path)
    print("Excel data successfully written to", path)


def Hamiltonian_MaxCut(edge_list=None, j_list=None):
    """H = sum_k w_k (0.5 Z_i Z_j - 0.5) over the edges (i, j) of weight w_k:
    a basis state has minus the weight of its cut as energy."""
    hamiltonian = bm.PauliOperator(0)
    for k, edge in enumerate(edge_list):
        i, j = edge[0], edge[1]
        term = bm.PauliOperator(0.5) - bm.PauliOperator("Z" + str(i) + " Z" + str(j), 0.5)
        hamiltonian -= term * j_list[k]
    return hamiltonian


def INTERP(beta, gamma):
    """Start angles of p + 1 layers from the best of p layers:
    new[k] = (k/p) old[k-1] + ((p-k)/p) old[k], with old[-1] = old[p] = 0.
    Returns the p + 1 betas followed by the p + 1 gammas."""
    p = len(beta)
    new_gamma = [gamma[0]] + [(i / p) * gamma[i - 1] + ((p - i) / p) * gamma[i] for i in range(1, p)] + [gamma[-1]]
    new_beta = [beta[0]] + [(i / p) * beta[i - 1] + ((p - i) / p) * beta[i] for i in range(1, p)] + [beta[-1]]
    return new_beta + new_gamma


def pauli_zoperator_to_circuit(operator, qubits, input_ang=np.pi):
    """exp(-i input_ang operator), up to a global phase, of a term list of Z
    products: a CNOT ladder onto the term's last qubit, RZ there, the ladder back."""
    circuit = bm.QWeave()
    for term, coefficient in operator:
        keys = list(term.keys())
        ang = coefficient * input_ang
        if len(keys) == 1:
            circuit << bm.RZ(qubits[keys[0]], 2 * ang)
        elif len(keys) >= 2:
            q = [qubits[k] for k in keys]
            for j in range(len(q) - 1):
                circuit << bm.CNOT(q[j], q[j + 1])
            circuit << bm.RZ(q[-1], 2 * ang)
            for j in range(len(q) - 2, -1, -1):
                circuit << bm.CNOT(q[j], q[j + 1])
    return circuit


class QAOA:
    """QAOA for a Hamiltonian of Pauli-Z products, chiefly weighted MaxCut.

    Example::

        import numpy as np
        from networkx import random_regular_graph

        from pytorvane.qnn.qaoa.qaoa import QAOA, Hamiltonian_MaxCut, write_excel_xls

        edges = random_regular_graph(3, 4).edges
        H = Hamiltonian_MaxCut(edge_list=edges, j_list=[1] * len(edges))
        solver = QAOA(4, H)
        info, params_info, exp_list = solver.run(layer=10, N_random=20, method="L-BFGS-B", tol=1e-5,
                                                 period_gamma=0.5 * np.pi)
        write_excel_xls("qaoa.xls", "exp_r_poss_iter", info.tolist())
        write_excel_xls("qaoa_params.xls", "beta_gamma", params_info)
    """

    def __init__(self, n_qubits=None, Hamiltonian=None):
        self.n_qubits = n_qubits
        self.H_p = Hamiltonian.toHamiltonian(1)
        self.exp_list = self.exp_of_string()
        self._energies = np.asarray(self.exp_list, dtype=np.float64)  # the table, for the objective's dot product
        self.min_v, self.min_id_list, self.gap_list = self.allmin_of_list()
        # Row 1 of run's table divides by the ground-state energy.
        if self.min_v == 0:
            raise ValueError("QAOA needs a Hamiltonian whose ground-state energy is not 0 "
                             "(a MaxCut Hamiltonian of a graph with edges)")
        self.iter = 0
        self.iter_exp = []

    # ---- energies ----

    def exp_of_string(self):
        """The energy of every basis state; qubit q is bit q of the index."""
        table = [0] * (2 ** self.n_qubits)
        bits = [0] * self.n_qubits
        for i in range(2 ** self.n_qubits):
            k = i
            for j in range(self.n_qubits):
                bits[j], k = k % 2, k // 2
            for term, coefficient in self.H_p:
                energy = coefficient
                for q in term.keys():
                    energy *= (-1) ** bits[q]
                table[i] += energy
        return table

    def allmin_of_list(self):
        """(ground-state energy, every index that has it in ascending order,
        the two smallest distinct energies)."""
        work = copy.deepcopy(self.exp_list)
        distinct = list(set(work))
        min_v = min(work)
        print("min value = ", min_v)
        min_id_list = [i for i, energy in enumerate(work) if energy == min_v]
        print("number of opt: ", len(min_id_list))
        gap_list = heapq.nsmallest(2, distinct)
        print("gap_list = ", gap_list)
        return min_v, min_id_list, gap_list

    def expectation(self, params):
        """The energy of the QAOA state of the angles ``params`` (the objective)."""
        machine = bm.CPUQVM()
        machine.initQVM()
        qubits = machine.qAlloc_many(self.n_qubits)
        machine.directly_run(self.prep_state(params, qubits))
        # A declared dtype spares numpy its type discovery over the 2^n list.
        amplitudes = np.array(machine.get_qstate(), dtype=np.complex128)
        energy = float((amplitudes.real ** 2 + amplitudes.imag ** 2) @ self._energies)
        self.iter_exp.append(energy)
        return energy

    # ---- circuits ----

    def U_mixer(self, qubits, beta):
        """exp(-i beta H_B), H_B = -sum X_i."""
        circuit = bm.QWeave()
        for i in range(self.n_qubits):
            circuit << bm.RX(qubits[i], -2 * beta)
        return circuit

    def U_cost(self, qubits, gamma):
        """exp(-i gamma H_P), up to a global phase."""
        return pauli_zoperator_to_circuit(self.H_p, qubits, gamma)

    def prep_state(self, params, qubits):
        """The p-layer QAOA circuit of ``params`` (betas, then gammas) on |+>^n."""
        circuit = bm.QWeave()
        p = int(len(params) / 2)
        beta, gamma = params[0:p], params[p:]
        circuit << bm.hadamard_circuit(qubits)
        for i in range(p):
            circuit << self.U_cost(qubits, gamma[i]) << self.U_mixer(qubits, beta[i])
        return circuit

    # ---- the optimisation ----

    def verb_func(self, params):
        self.iter += 1
        print("Iteration : ", self.iter, " exp = ", self.iter_exp[-1], "len of exp = ", len(self.iter_exp))
        print("params = ", params)
        return False

    def possibility_of_opt(self, params):
        """The total probability of the optimal strings in the state of ``params``."""
        machine = bm.CPUQVM()
        machine.initQVM()
        qubits = machine.qAlloc_many(self.n_qubits)
        machine.directly_run(self.prep_state(params, qubits))
        amplitudes = machine.get_qstate()
        possibility = 0
        for i in self.min_id_list:
            possibility += abs(amplitudes[i]) ** 2
        return possibility

    def beta_gamma_params_bound_init(self, p, period_beta, period_gamma, beta_opt_1, gamma_opt_1, beta_opt,
                                     gamma_opt):
        """(start angles, bounds) of one trial at layer p."""
        if p == 1:
            params_init = list(np.random.uniform(0, period_beta, p)) + list(np.random.uniform(0, period_gamma, p))
            bound = [(0, period_beta)] * p + [(0, period_gamma)] * p
        elif p == 2:
            betas = list(beta_opt_1) + list(np.random.uniform(0, period_beta, p - 1))
            gammas = list(gamma_opt_1) + list(np.random.uniform(0, period_gamma, p - 1))
            params_init = betas + gammas
            bound = [(0, period_beta)] * p + [(0, period_gamma)] * p
        else:
            params_init = INTERP(beta_opt, gamma_opt)
            bound = [(0, period_beta)] * p + [(0, 2 * period_gamma)] * p
        return [float(v) for v in params_init], bound

    def assert_beta_opt(self, beta_opt, p):
        """At the end of layer 2: refuse a layer 2 that did not beat layer 1."""
        if p == 2 and len(beta_opt) != p:
            raise RuntimeError(_NOT_BETTER)

    def compute_params_opt(self, p, params_opt, exp_inter, exp_opt, beta_inter, gamma_inter, beta_opt_1,
                           gamma_opt_1, beta_opt, gamma_opt):
        """Fold one trial into the best-so-far values; the probability of the
        optimal strings at a replacement is kept in ``_poss_of_opt``."""
        if p == 1:
            # A layer-1 trial that only ties the start (a flat landscape) is still kept when none was:
            # layer 2 starts from layer 1's angles.
            if exp_inter < exp_opt or not len(beta_opt_1):
                beta_opt_1, gamma_opt_1 = copy.deepcopy(beta_inter), copy.deepcopy(gamma_inter)
                exp_opt = exp_inter
                print("\n exp_opt={} \n beta_opt1={} \n gamma_opt1={}".format(exp_opt, beta_opt_1, gamma_opt_1))
                params_opt = self._replaced(beta_opt_1, gamma_opt_1)
        elif p > 2 or exp_inter < exp_opt:  # from layer 3 on, the single trial is always taken
            beta_opt, gamma_opt = copy.deepcopy(beta_inter), copy.deepcopy(gamma_inter)
            exp_opt = exp_inter
            print("\n exp_opt={} \n beta_opt={} \n gamma_opt={}".format(exp_opt, beta_opt, gamma_opt))
            params_opt = self._replaced(beta_opt, gamma_opt)
        return params_opt, exp_opt, beta_opt, gamma_opt, beta_opt_1, gamma_opt_1

    def _replaced(self, beta, gamma):
        """The new best angle vector; its probability of the optimal strings
        goes to the calling ``run`` through ``_poss_of_opt``."""
        params = list(beta) + list(gamma)
        self._poss_of_opt = self.possibility_of_opt(params)
        print("poss of opt = ", self._poss_of_opt)
        return params

    def run(self, layer=None, N_random=20, method="L-BFGS-B", tol=1e-5, options=None, period_beta=0.25 * np.pi,
            period_gamma=np.pi):
        """Optimise the angles for p = 1 .. ``layer``; returns (the 4 x layer
        table: energy, 1 - energy / ground energy, probability of the optimal
        strings, energies computed so far; the best angles of every layer; the
        energy table)."""
        if not isinstance(layer, (int, np.integer)) or isinstance(layer, bool) or layer < 2:
            raise ValueError(f"QAOA.run needs layer, an integer of at least 2, got {layer!r}")
        if options is None:
            options = {"eps": 0.001}
        Np_random = [1] * layer
        Np_random[0] = Np_random[1] = N_random
        poss_of_opt = 0
        params_opt, params_info = [], []
        exp_opt = self.expectation([0, 0])
        beta_opt, gamma_opt, beta_opt_1, gamma_opt_1 = [], [], [], []
        info = np.zeros([4, layer])
        for p in range(1, layer + 1):
            for n_random in range(Np_random[p - 1]):
                print("\n\nlayer: ", p, "  n_random: ", n_random)
                params_init, bound = self.beta_gamma_params_bound_init(p, period_beta, period_gamma, beta_opt_1,
                                                                       gamma_opt_1, beta_opt, gamma_opt)
                final = minimize(self.expectation, params_init, jac=False, bounds=bound, method=method,
                                 callback=self.verb_func, tol=tol, options=options)
                exp_inter = self.expectation(final.x)
                beta_inter, gamma_inter = final.x[:p], final.x[p:2 * p]
                print("n_random={} exp_opt={} exp_inter={}".format(n_random, exp_opt, exp_inter))
                self._poss_of_opt = None
                (params_opt, exp_opt, beta_opt, gamma_opt, beta_opt_1,
                 gamma_opt_1) = self.compute_params_opt(p, params_opt, exp_inter, exp_opt, beta_inter, gamma_inter,
                                                        beta_opt_1, gamma_opt_1, beta_opt, gamma_opt)
                if self._poss_of_opt is not None:
                    poss_of_opt = self._poss_of_opt
            self.assert_beta_opt(beta_opt, p)
            info[0, p - 1] = exp_opt
            info[1, p - 1] = 1 - exp_opt / self.min_v
            info[2, p - 1] = poss_of_opt
            info[3, p - 1] = len(self.iter_exp)
            params_info.append(params_opt)
        return info, params_info, self.exp_list


if __name__ == "__main__":
    N, P = 4, 10
    for _ in range(1):
        edge = random_regular_graph(3, N).edges
        j_list = [1] * len(edge)
        print("edge: ", edge)
        H_u3r = Hamiltonian_MaxCut(edge_list=edge, j_list=j_list)
        qaoa_class = QAOA(N, H_u3r)
        info, params_info, _ = qaoa_class.run(layer=P, N_random=20, method="L-BFGS-B", tol=1e-5,
                                              period_gamma=0.5 * np.pi)
