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


def run_texts(texts, shots, max_shot_steps=None):
    """Counts of every text in order (the first failure raises). A program measured before
    its last gate is simulated once per shot; ``max_shot_steps`` bounds the statements
    those runs execute over the whole batch (ValueError past it, before any is run)."""
    parsed = [veltorir.parse(text) for text in texts]
    if max_shot_steps is not None:
        steps = sum(shots * len(p.ops) for p in parsed if not sim.terminal(p.ops))
        if steps > max_shot_steps:
            raise ValueError(f"the task would simulate {steps} statements shot by shot, over the limit "
                             f"{max_shot_steps}: measure at the end or ask for fewer shots")
    out = []
    for p in parsed:
        found, _ = sim.counts(p.ops, p.n_qubits, shots)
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


def check_submission(texts, shots, chip_id, pending_polls, max_shots=None):
    if not isinstance(texts, list) or not all(isinstance(t, str) for t in texts):
        raise TypeError("a task holds a list of VeltorIR texts")
    if isinstance(shots, bool) or not isinstance(shots, int) or shots < 1:
        raise ValueError(f"shots should be a positive integer, got {shots!r}")
    if max_shots is not None and shots > max_shots:
        raise ValueError(f"shots {shots} is over the limit {max_shots}")
    if not isinstance(chip_id, str):
        raise TypeError(f"chip_id should be a string, got {chip_id!r}")
    if isinstance(pending_polls, bool) or not isinstance(pending_polls, int) or pending_polls < 0:
        raise ValueError(f"pending_polls should be a non-negative integer, got {pending_polls!r}")


class TaskStore:
    """Task records by id. ``run_now`` runs a task at submission (the
    in-process cloud); otherwise ``next_waiting``/``execute`` serve a worker.
    ``max_shots`` and ``max_shot_steps`` (None: unbounded) bound what one task
    may cost, so that no task holds a shared worker for good."""

    def __init__(self, run_now=True, max_shots=None, max_shot_steps=None):
        self.run_now = run_now
        self.max_shots, self.max_shot_steps = max_shots, max_shot_steps
        self._records = {}
        self._lock = threading.Lock()
        self._waiting = []
        self._wake = threading.Condition(self._lock)

    def submit(self, owner, texts, shots, chip_id="full_amplitude", pending_polls=0):
        check_submission(texts, shots, chip_id, pending_polls, self.max_shots)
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
            found = run_texts(record.texts, record.shots, self.max_shot_steps)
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
