"""Checks the data files of the installed pytorvane package.

Run like import_public_modules.py: outside the source tree, in the
environment where the wheel was installed. The gap dataset of the SVM module
must sit inside the installed package and load as a plain array (pickles
refused, numpy's default).
"""

import os
import sys

import numpy as np

import pytorvane
from pytorvane.qnn.svm import qkernel_svm

package = os.path.realpath(os.path.dirname(pytorvane.__file__))
if "site-packages" not in package:
    sys.exit(f"pytorvane imported from {package}, not from the installed wheel")

path = os.path.realpath(os.path.join(qkernel_svm.gap_value_path, "gap_value.npy"))
if os.path.commonpath([path, package]) != package:
    sys.exit(f"gap_value_path leads to {path}, outside the installed package {package}")
if not os.path.isfile(path):
    sys.exit(f"the installed package has no {path}")
values = np.load(path, allow_pickle=False)
if values.dtype.kind != "f" or values.ndim != 2:
    sys.exit(f"{path} holds a {values.dtype} array of shape {values.shape}, not a 2-D float array")
print(f"gap_value.npy found in the installed package: {values.shape} {values.dtype}")
