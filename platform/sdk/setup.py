"""The stand-in's native engine of small runs, compiled on install (``pip install -e .`` builds it
next to its source)."""

from setuptools import Extension, setup

setup(ext_modules=[Extension("_belmora_sim._engine", ["_belmora_sim/_engine.c"],
                             extra_compile_args=["-O2", "-std=c11", "-Wall", "-Wextra", "-Wno-unused-parameter"])])
