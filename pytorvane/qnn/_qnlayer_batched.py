"""The batched SDK-v2 hybrid layers: every row of a batch, and every
shifted program of a backward pass, run as one submission
(``QuantumBatchAsyncVantryLayer`` on the cloud machine, ``QnLayerV3`` on a
local simulator)."""

import numpy as np

from pytorvane.qnn._qnlayer_base import QnLayerBase
from pytorvane.qnn._qnlayer_checks import (
    _check_layer_args,
    _check_num_of_qlayer_g,
    _check_num_of_qlayer_p,
    _get_bsz_num_x_qlayer_bp,
)
from pytorvane.qnn._qnlayer_fold import _postprocess_multi_type_outputs, get_crx_cry_crz
from pytorvane.qnn._qnlayer_grad import (
    _C_MINUS,
    _C_PLUS,
    _HALF_PI,
    _as_row,
    _create_x_cat_w_matrix_for_ps_grad,
    _expand_results,
    _get_default_ps_irs,
    _update_data_for_default_ps,
    _update_jac_use_default_ps,
    _write_column,
)
from pytorvane.qnn.utils.utils import _validate_torvane_grad, _validate_torvane_input

from .bm_utils import BM_VANTRY_UTILS


class QuantumBatchAsyncVantryLayer(QnLayerBase):
    """Batched hybrid layer on the cloud machine of the SDK (``Vantry``),
    opened with the user's API token. The SDK-v2 cloud road runs batches only
    in fake-cloud mode (submit option "test_vantry_fake" True)."""

    def __init__(self, veltor_qprog_func, vantry_token, para_num, num_qubits, num_cbits, pauli_str_dict=None,
                 shots=1000, initializer=None, dtype=None, name="", diff_method="parameter_shift",
                 submit_kwargs={}, query_kwargs={}):  # noqa: B006  (shared defaults, filled once)
        args = _check_layer_args(vantry_token=(vantry_token, str), para_num=(para_num, int),
                                 num_qubits=(num_qubits, int), num_cbits=(num_cbits, int), shots=(shots, int),
                                 name=(name, str), diff_method=(diff_method, str),
                                 submit_kwargs=(submit_kwargs, dict), query_kwargs=(query_kwargs, dict))
        import pybelmora

        QnLayerBase.__init__(self, name)
        self._if_bm3 = False
        self._common_vantry_layer_init_(dtype, veltor_qprog_func, args["para_num"], initializer, pauli_str_dict,
                                        diff_method, submit_kwargs, query_kwargs, args["shots"], BM_VANTRY_UTILS)
        self._open_vantry(vantry_token, args["num_qubits"], args["num_cbits"])

    def _open_vantry(self, vantry_token, num_qubits, num_cbits):
        """The SDK-v2 cloud machine, logged in with ``vantry_token``, and its qubits and bits."""
        import pybelmora

        try:
            self.m_machine = pybelmora.Vantry()
            if self.bm_utils.server_ip_address != "":
                self.m_machine.set_vantry_url(self.bm_utils.server_ip_address)
            self.m_machine.set_configure(72, 72)
            self.m_machine.init_qvm(vantry_token, True)
            self.qlists = self.m_machine.qAlloc_many(num_qubits)
            self.clists = self.m_machine.cAlloc_many(num_cbits)
        except Exception as err:
            # The SDK's text may quote the token: masked when printed, and its
            # exception stays out of the traceback.
            print(str(err).replace(vantry_token, "***") if vantry_token else str(err))
            raise ValueError("QuantumBatchAsyncVantryLayer can not initialize Vantry()"
                             "                             with api token "
                             ".                            Please vertify api token ") from None

    def set_dummy(self, is_dummy):
        self._use_task_routines(is_dummy, "vantry")

    def forward(self, x, *args, **kwargs):
        return self._default_forward(x, *args, **kwargs)

    def _all_grad(self, g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian, weight_or_x):
        return self._full_grad(g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian,
                               weight_or_x)

    def _full_grad(self, g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian, weight_or_x):
        device = g.device
        g = self._validate_torvane_grad(g)
        if self.grad_have_calc_ed != 0:
            return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)
        batch, num_x = self._get_bsz_num_x_qlayer_bp(xdata)
        num_grad = self._check_num_of_qlayer_g(g)
        num_para = self._check_num_of_qlayer_p(param)
        x_jac = np.zeros([batch, num_grad, num_x])
        w_jac = np.zeros([batch, num_grad, num_para])
        x = self._validate_torvane_input(xdata)
        if x.ndim == 1:
            x = x.reshape([1, x.size])
        x_amp_w = self._create_x_cat_w_matrix_for_ps_grad(x, param, batch)
        x_need = getattr(self, "_x_requires_grad", True)
        w_need = getattr(self, "_w_requires_grad", True)
        shifted = np.tile(x_amp_w, [2 * num_x + 2 * num_para, 1])
        for j in range(num_x + num_para):
            _update_data_for_default_ps(shifted, j, batch)
        drawn = None
        if self._diff_method == "random_coordinate_descent":
            drawn = num_x + self._rng.randint(0, num_para - 1)
        if not x_need and not w_need and drawn is None:
            self._x_jacobian, self._jacobian, self.grad_have_calc_ed = x_jac, w_jac, 1
            return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)
        evaluated = []
        for j in range(num_x + num_para):
            if j < num_x:
                take = bool(x_need)
            else:
                take = j == drawn if drawn is not None else bool(w_need)
            if take:
                evaluated.append(j)
        programs = []
        for j in evaluated:
            for k in range(batch):
                for row in (shifted[j * 2 * batch + k], shifted[j * 2 * batch + k + batch]):
                    programs.append(self._build_program(row[:num_x], row[num_x:], self._if_bm3))
        outputs = self._run_programs(programs)
        full = _expand_results(outputs, evaluated, num_x + num_para, batch)
        for j in range(num_x + num_para):
            _update_jac_use_default_ps(2 * batch * j, batch, full, x, num_x, j, x_jac, w_jac)
        self._x_jacobian, self._jacobian, self.grad_have_calc_ed = x_jac, w_jac, 1
        return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)

    def _run_programs(self, programs):
        submit_results = self.submit_task_asyn_batched(self.m_machine, programs, self.shots, self.pauli_str_dict)
        taskid, coffs, qcir_offset = submit_results[0], submit_results[1], submit_results[2]
        output = self.query_by_taskid_sync_batched(self.m_machine, taskid)
        return self._postprocess_multi_type_outputs(qcir_offset, output, coffs)

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)


class QnLayerV3(QnLayerBase):
    """Batched hybrid layer on a local SDK simulator, differentiated by the
    two-term shift rule, and the four-term rule for angles that feed a
    controlled rotation."""

    def __init__(self, veltor_qprog_func, para_num, num_qubits, num_cbits, pauli_str_dict=None, shots=1000,
                 initializer=None, dtype=None, name=""):
        args = _check_layer_args(para_num=(para_num, int), num_qubits=(num_qubits, int),
                                 num_cbits=(num_cbits, int), shots=(shots, int), name=(name, str))
        import pybelmora

        QnLayerBase.__init__(self, name)
        query_kwargs = {}
        submit_kwargs = {"default": 1, "test_vantry_fake": True}
        self._common_vantry_layer_init_(dtype, veltor_qprog_func, args["para_num"], initializer, pauli_str_dict,
                                        "parameter_shift", submit_kwargs, query_kwargs, args["shots"],
                                        BM_VANTRY_UTILS)
        self.bind_dict = None
        # A machine that cannot be made is reported here, not by a later forward.
        self.m_machine = pybelmora.CPUQVM()
        self.m_machine.init_qvm()
        self.qlists = self.m_machine.qAlloc_many(args["num_qubits"])
        self.clists = self.m_machine.cAlloc_many(args["num_cbits"])

    def set_dummy(self, is_dummy):
        self._use_task_routines(is_dummy, "cpuqvm")

    def forward(self, x, *args, **kwargs):
        if self.bind_dict is None:
            _, num_x = _get_bsz_num_x_qlayer_bp(x)
            num_para = _check_num_of_qlayer_p(self.m_para)
            self.bind_dict = self._bind_para_and_op(num_x, num_para)
        return self._default_forward(x, *args, **kwargs)

    def _bind_para_and_op(self, x_num, w_num):
        import pybelmora

        idx = np.arange(0, x_num + w_num)
        prog = self.m_prog_func(idx[:x_num], idx[x_num:], self.m_machine, self.qlists, self.clists)
        if not isinstance(prog, str):
            prog = pybelmora.convert_qprog_to_veltorir(prog, self.m_machine)
        crx_idx, cry_idx, crz_idx = get_crx_cry_crz(prog)
        bind_dict = {}
        for position in crx_idx + cry_idx + crz_idx:
            bind_dict[position] = "crxyz"
        return bind_dict

    def _get_default_ps_irs(self, prog_func, x_amp_w_preload_all, stride, batchsize, p, num_x, machine, qlists,
                            clists):
        return _get_default_ps_irs(prog_func, x_amp_w_preload_all, stride, batchsize, p, num_x, machine, qlists,
                                   clists)

    def _all_grad(self, g, prog_func, xdata, param, history_expectation, _x_jacobian, w_jacobian, weight_or_x):
        device = g.device
        g = _validate_torvane_grad(g)
        if self.grad_have_calc_ed != 0:
            return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)
        batchsize, num_x = _get_bsz_num_x_qlayer_bp(xdata)
        num_grad = _check_num_of_qlayer_g(g)
        num_para = _check_num_of_qlayer_p(param)
        x_jac = np.zeros([batchsize, num_grad, num_x])
        w_jac = np.zeros([batchsize, num_grad, num_para])
        x_ = _validate_torvane_input(xdata)
        if x_.ndim == 1:
            x_ = x_.reshape([1, x_.size])
        x_amp_w = _create_x_cat_w_matrix_for_ps_grad(x_, param, batchsize)
        num_cols = num_x + num_para
        len_loop = 2 * batchsize * num_x + 2 * batchsize * num_para
        bind_dict = self.bind_dict or {}
        controlled = sorted(bind_dict)
        crxyz_para = len(controlled)
        x_need = bool(getattr(self, "_x_requires_grad", True))
        w_need = bool(getattr(self, "_w_requires_grad", True))

        def get_ps_offset_list(op_list):
            if op_list in "crxyz":
                return [_HALF_PI, -_HALF_PI, 1.5 * np.pi, -1.5 * np.pi]
            raise NotImplementedError

        shifted = np.tile(x_amp_w, [2 * (num_cols + crxyz_para), 1])
        for s in range(num_cols):
            if s not in bind_dict:
                _update_data_for_default_ps(shifted, s, batchsize)
                continue
            k = controlled.index(s)
            offsets = get_ps_offset_list(bind_dict[s])
            near, far = 2 * s * batchsize, len_loop + 2 * k * batchsize
            shifted[near:near + batchsize, s] += offsets[0]
            shifted[near + batchsize:near + 2 * batchsize, s] += offsets[1]
            shifted[far:far + batchsize, s] += offsets[2]
            shifted[far + batchsize:far + 2 * batchsize, s] += offsets[3]

        def column_of(block):
            return block if block < num_cols else controlled[block - num_cols]

        def needed(col):
            return x_need if col < num_x else w_need

        built = [s for s in range(num_cols + crxyz_para) if needed(column_of(s))]
        if built:
            programs = []
            for s in built:
                for p in range(batchsize):
                    programs.extend(self._get_default_ps_irs(self.m_prog_func, shifted, s, batchsize, p, num_x,
                                                             self.m_machine, self.qlists, self.clists))
            outputs = _expand_results(self._run_programs(programs), built, num_cols + crxyz_para, batchsize)
            for s in range(num_cols):
                if not needed(s):
                    continue
                idx = 2 * s * batchsize
                if s not in bind_dict:
                    _update_jac_use_default_ps(idx, batchsize, outputs, x_, num_x, s, x_jac, w_jac)
                    continue
                far = len_loop + 2 * controlled.index(s) * batchsize
                for p in range(batchsize):
                    near_diff = _as_row(outputs[idx + 2 * p], x_) - _as_row(outputs[idx + 2 * p + 1], x_)
                    far_diff = _as_row(outputs[far + 2 * p], x_) - _as_row(outputs[far + 2 * p + 1], x_)
                    _write_column(_C_PLUS * near_diff - _C_MINUS * far_diff, p, s, num_x, x_jac, w_jac)
        self._x_jacobian, self._jacobian, self.grad_have_calc_ed = x_jac, w_jac, 1
        return self._return_grad_data_of_all_grad_fun(g, device, weight_or_x)

    _run_programs = QuantumBatchAsyncVantryLayer._run_programs

    def _postprocess_multi_type_outputs(self, qcir_offset, output, coffs):
        return _postprocess_multi_type_outputs(self, qcir_offset, output, coffs)


BelmoraQProgVQCLayer = QnLayerV3
