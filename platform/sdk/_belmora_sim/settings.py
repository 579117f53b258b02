"""Limits and addresses of the stand-in, read from the environment when used."""

import os

# Widest program a VeltorIR text may address (qubit indexes must stay below it).
MAX_QUBITS_ENV = "PYBELMORA_MAX_QUBITS"
DEFAULT_MAX_QUBITS = 28
# Widest noisy run: a density matrix of n qubits holds 4^n amplitudes.
NOISE_MAX_QUBITS_ENV = "PYBELMORA_NOISE_MAX_QUBITS"
DEFAULT_NOISE_MAX_QUBITS = 12
# Cloud emulator address (http://host:port); unset means the in-process cloud.
CLOUD_URL_ENV = "PYBELMORA_CLOUD_URL"
# Largest request body the emulator reads.
MAX_BODY_ENV = "PYBELMORA_EMULATOR_MAX_BODY"
DEFAULT_MAX_BODY = 16 * 1024 * 1024
# Most shots one emulator task may ask for.
MAX_SHOTS_ENV = "PYBELMORA_EMULATOR_MAX_SHOTS"
DEFAULT_MAX_SHOTS = 1_000_000
# Most statements one emulator task may simulate shot by shot (shots x statements of every
# program whose measurements are not all at the end): past it the task fails.
MAX_SHOT_STEPS_ENV = "PYBELMORA_EMULATOR_MAX_SHOT_STEPS"
DEFAULT_MAX_SHOT_STEPS = 1_000_000


def _int_setting(name, default):
    text = os.environ.get(name, "")
    if not text:
        return default
    try:
        value = int(text)
    except ValueError:
        raise ValueError(f"setting {name} should be an integer, got {text!r}") from None
    if value < 1:
        raise ValueError(f"setting {name} should be at least 1, got {value}")
    return value


def max_qubits():
    return _int_setting(MAX_QUBITS_ENV, DEFAULT_MAX_QUBITS)


def noise_max_qubits():
    return _int_setting(NOISE_MAX_QUBITS_ENV, DEFAULT_NOISE_MAX_QUBITS)


def max_body():
    return _int_setting(MAX_BODY_ENV, DEFAULT_MAX_BODY)


def max_shots():
    return _int_setting(MAX_SHOTS_ENV, DEFAULT_MAX_SHOTS)


def max_shot_steps():
    return _int_setting(MAX_SHOT_STEPS_ENV, DEFAULT_MAX_SHOT_STEPS)


def cloud_url():
    return os.environ.get(CLOUD_URL_ENV, "") or None
