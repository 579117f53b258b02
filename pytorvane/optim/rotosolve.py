"""Rotosolve: gradient-free minimisation over rotation angles."""

import numpy as np

from pytorvane.dtype import kbfloat16, kfloat32
from pytorvane.optim.optimizer import check_count, check_entry, check_state_of
from pytorvane.tensor import QTensor

__all__ = ["Rotosolve"]


class Rotosolve:
    """The rotosolve algorithm: minimises a linear combination of quantum
    measurement expectation values over a vector of rotation angles.

    Such a cost is, in each angle alone, a sinusoid of period 2*pi: three
    evaluations with the angle at 0, pi/2 and -pi/2 fix it, and the angle is
    set straight to its minimiser. ``minimize`` sweeps the angles in index
    order ``max_iter`` times and records the cost before each sweep.

    Example::

        opt = Rotosolve(max_iter=5)
        costs = opt.minimize(angles, cost)  # cost(numpy array of angles) -> float
    """

    def __init__(self, max_iter=50):
        self.max_iter = max_iter
        self.total_cost = []
        self.cost_last_iter = None
        self.dtype = None

    _STATE_KEYS = ("optimizer", "max_iter", "total_cost", "cost_last_iter", "dtype")

    def state_dict(self):
        """The settings and the cost history, for ``load_state_dict``."""
        return {"optimizer": type(self).__name__, "max_iter": self.max_iter, "total_cost": list(self.total_cost),
                "cost_last_iter": self.cost_last_iter, "dtype": self.dtype}

    def load_state_dict(self, state_dict):
        """Resume from ``state_dict`` (as ``state_dict()`` made it); a state of
        another optimizer, or whose "max_iter" is no count or "total_cost" no
        list, raises ``ValueError`` and changes nothing."""
        check_state_of(self, state_dict, self._STATE_KEYS)
        max_iter = check_count(state_dict["max_iter"], "the state's 'max_iter'")
        total_cost = list(check_entry(state_dict, "total_cost", (list, tuple), "a list"))
        self.max_iter, self.total_cost = max_iter, total_cost
        self.cost_last_iter = state_dict["cost_last_iter"]
        self.dtype = state_dict["dtype"]

    def __repr__(self):
        return f"{type(self).__name__}(max_iter={self.max_iter})"

    def minimize(self, params, costfunction):
        """Minimises ``costfunction`` over the one-dimensional tensor of angles
        ``params``, which is left unchanged (the sweeps work on a numpy copy
        that is handed to every cost evaluation). Returns ``total_cost``, the
        cost history of every call on this object."""
        self.dtype = params.dtype
        if not isinstance(params, QTensor):
            raise ValueError("params should be QTensor")
        if params.dtype == kbfloat16:
            params = params.astype(kfloat32)
        params = QTensor._to_numpy(params)
        if params.ndim > 1:
            raise ValueError("params should be 1 dim")
        cost_init_value = costfunction(params)
        self.cost_last_iter = cost_init_value
        for _ in range(self.max_iter):
            self.total_cost.append(costfunction(params))
            params = self._rotoselect_cycle(params, costfunction)
        return self.total_cost

    def _rotoselect_cycle(self, params, costfunction):
        """One sweep over the angles of the numpy array ``params``, in place."""
        for index in range(params.shape[0]):
            self._rotosolve(index, params, costfunction)
        return params

    def _rotosolve(self, param_index, params, cost):
        """Sets the angle at ``param_index`` to the minimiser of the sinusoid
        through the costs at 0, pi/2 and -pi/2."""
        params[param_index] = 0.0
        M_0 = cost(params)
        params[param_index] = np.pi / 2.0
        M_0_plus = cost(params)
        params[param_index] = -np.pi / 2.0
        M_0_minus = cost(params)
        value1 = 2.0 * M_0 - M_0_plus - M_0_minus
        value2 = M_0_plus - M_0_minus
        value = np.arctan2(value1, value2)
        params[param_index] = -np.pi / 2.0 - value
        if params[param_index] <= -np.pi:
            params[param_index] += 2 * np.pi
