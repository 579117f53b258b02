"""Cloud tasks: records, the store that keeps them and the run of a batch.

A task is a batch of VeltorIR texts run with one shot count on one chip; its
record keeps the texts, the per-program counts and the error text of a
failure. Ids are opaque uuids. A record belongs to the token that submitted
it (kept as a digest): other tokens do not see it.
"""

import enum
import hashlib
import threading
import uuid

from _belmora_sim import sim, veltorir


class TaskStatus(enum.IntEnum):
    WAITING = 1
    COMPUTING = 2
    FINISHED = 3
    FAILED = 4
    CANCELLED = 5


# Chips this stand-in knows; every chip id, known or not, runs noiseless.
FULL_AMPLITUDE = "full_amplitude"


def owner_of(token):
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


def run_texts(texts, shots):
    """Counts of every text in order (the first failure raises)."""
    out = []
    for text in texts:
        parsed = veltorir.parse(text)
        found, _ = sim.counts(parsed.ops, parsed.n_qubits, shots)
        out.append(found)
    return out


class TaskRecord:
    __slots__ = ("task_id", "owner", "status", "texts", "shots", "chip_id", "counts", "error", "pending")

    def __init__(self, owner, texts, shots, chip_id, pending_polls):
        self.task_id = str(uuid.uuid4())
        self.owner = owner
        self.status = TaskStatus.WAITING
        self.texts, self.shots, self.chip_id = list(texts), shots, chip_id
        self.counts = []
        self.error = ""
        self.pending = pending_polls


def check_submission(texts, shots, chip_id, pending_polls):
    if not isinstance(texts, list) or not all(isinstance(t, str) for t in texts):
        raise TypeError("a task holds a list of VeltorIR texts")
    if isinstance(shots, bool) or not isinstance(shots, int) or shots < 1:
        raise ValueError(f"shots should be a positive integer, got {shots!r}")
    if not isinstance(chip_id, str):
        raise TypeError(f"chip_id should be a string, got {chip_id!r}")
    if isinstance(pending_polls, bool) or not isinstance(pending_polls, int) or pending_polls < 0:
        raise ValueError(f"pending_polls should be a non-negative integer, got {pending_polls!r}")


class TaskStore:
    """Task records by id. ``run_now`` runs a task at submission (the
    in-process cloud); otherwise ``next_waiting``/``execute`` serve a worker."""

    def __init__(self, run_now=True):
        self.run_now = run_now
        self._records = {}
        self._lock = threading.Lock()
        self._waiting = []
        self._wake = threading.Condition(self._lock)

    def submit(self, owner, texts, shots, chip_id="full_amplitude", pending_polls=0):
        check_submission(texts, shots, chip_id, pending_polls)
        record = TaskRecord(owner, texts, shots, chip_id, pending_polls)
        with self._lock:
            self._records[record.task_id] = record
            if not self.run_now:
                self._waiting.append(record)
                self._wake.notify()
        if self.run_now:
            self.execute(record)
        return record.task_id

    def execute(self, record):
        """Run one task; any failure becomes a FAILED record with its text."""
        with self._lock:
            record.status = TaskStatus.COMPUTING
        try:
            found = run_texts(record.texts, record.shots)
        except Exception as err:  # noqa: BLE001  (a task failure never stops the service)
            with self._lock:
                record.status, record.error = TaskStatus.FAILED, f"{type(err).__name__}: {err}"
            return
        with self._lock:
            record.counts, record.status = found, TaskStatus.FINISHED

    def next_waiting(self, timeout=None):
        with self._wake:
            if not self._waiting:
                self._wake.wait(timeout)
            return self._waiting.pop(0) if self._waiting else None

    def query(self, owner, task_id):
        """(status, counts per program, error text); KeyError for an id this owner does not hold."""
        with self._lock:
            record = self._records.get(task_id) if isinstance(task_id, str) else None
            if record is None or record.owner != owner:
                raise KeyError(f"unknown task id {task_id!r}")
            if record.pending > 0:
                record.pending -= 1
                return int(TaskStatus.COMPUTING), [], ""
            if record.status in (TaskStatus.WAITING, TaskStatus.COMPUTING):
                return int(record.status), [], ""
            return int(record.status), [dict(c) for c in record.counts], record.error


# The in-process cloud shared by every client of this process.
LOCAL_STORE = TaskStore(run_now=True)
