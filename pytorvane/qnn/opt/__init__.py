# pylint: disable=invalid-name
"""Impl some opt for noise quantum circuit"""

from .metric_tensor import (apply_grad, block_diag, bm_math_cov_matrix, diag, get_metric_tensor,  # noqa: F401
                            insert_pauli_for_mt, marginal_prob, pybelmora_config_wrapper, quantum_fisher,
                            valid_input)
from .pruning import Gradient_Prune_Instance
from .spsa import (SPSA, helper_function_for_calibrate, helper_function_for_cost_plus_minus_run,  # noqa: F401
                   helper_function_for_save_best_theta)

__all__ = ["SPSA", "insert_pauli_for_mt", "get_metric_tensor", "quantum_fisher", "Gradient_Prune_Instance"]
