"""The cloud of the SDK version 3: ``VantryService`` (login with an API key),
``VantryOptions``, ``VantryBackend``, jobs and a batch API.

Without a URL (argument or the setting PYBELMORA_CLOUD_URL) tasks run in the
in-process cloud; with one they go to the emulator. The URL ``IN_PROCESS``
names the in-process cloud whatever the setting says. Task states are the
values of ``TaskStatus``: WAITING 1, COMPUTING 2, FINISHED 3, FAILED 4,
CANCELLED 5.
"""

from _belmora_sim import ops as _ops
from _belmora_sim import veltorir as _ir
from _belmora_sim.api import CircuitBase as _CircuitBase
from _belmora_sim.cloud import CloudClient as _CloudClient
from _belmora_sim.cloud import IN_PROCESS, CloudError
from _belmora_sim.tasks import FULL_AMPLITUDE, TaskStatus

__all__ = ["VantryService", "VantryOptions", "VantryBackend", "VantryJob", "VantryResult", "TaskStatus",
           "CloudError", "IN_PROCESS"]


class VantryOptions:
    """Options of a cloud run: the chip to run on (unknown chips run noiseless)."""

    def __init__(self, chip_id=FULL_AMPLITUDE):
        if not isinstance(chip_id, str):
            raise TypeError(f"chip_id should be a string, got {chip_id!r}")
        self.chip_id = chip_id

    def __repr__(self):
        return f"VantryOptions(chip_id={self.chip_id!r})"


def _text(item):
    if isinstance(item, str):
        return item
    if not isinstance(item, _CircuitBase):
        raise TypeError(f"expected a QProg, a QWeave or a VeltorIR text, got {item!r}")
    return _ir.write(item._ops, max(item.width(), 1), _ops.cbit_width(item._ops))


class VantryResult:
    """Counts of a finished job, one dict per program."""

    def __init__(self, counts, batch):
        self._counts, self._batch = counts, batch

    def get_counts(self):
        return dict(self._counts[0]) if self._counts else {}

    def get_countss(self):
        """The counts dict of a one-program job; the list of dicts of a batch job."""
        if self._batch:
            return [dict(c) for c in self._counts]
        return self.get_counts()

    def get_probs(self):
        out = []
        for found in self._counts:
            total = sum(found.values())
            out.append({k: v / total for k, v in found.items()})
        return out if self._batch else (out[0] if out else {})


class VantryJob:
    """A submitted task: ``job_id()``, ``status()`` and ``result()`` (polls until it ends)."""

    def __init__(self, client, task_id, batch):
        self._client, self._id, self._batch = client, task_id, batch

    def job_id(self):
        return self._id

    def status(self):
        return TaskStatus(self._client.query(self._id)[0])

    def result(self):
        while True:
            status, results, error = self._client.query(self._id)
            if status == TaskStatus.FINISHED:
                return VantryResult(results, self._batch)
            if status in (TaskStatus.FAILED, TaskStatus.CANCELLED):
                raise RuntimeError(f"cloud task {self._id} ended {TaskStatus(status).name}: {error}")


class VantryBackend:
    """One chip of the cloud."""

    def __init__(self, service, name=FULL_AMPLITUDE):
        if not isinstance(name, str):
            raise TypeError(f"a backend name should be a string, got {name!r}")
        self._service, self.name = service, name

    def run(self, programs, shots=1000, options=None):
        return self._service._run(programs, shots, self.name)

    def __repr__(self):
        return f"VantryBackend({self.name!r})"


class VantryService:
    """A login to the cloud with ``api_key``; a CloudError (never naming the key) when refused."""

    def __init__(self, api_key, url=None):
        self._client = _CloudClient(api_key, url)

    def __repr__(self):
        return f"VantryService(url={self._client.url!r})"

    def backend(self, name=FULL_AMPLITUDE):
        return VantryBackend(self, name)

    def run(self, prog, shots=1000, options=""):
        """Run a program (or a list of them) on the chip ``options`` names; a job."""
        if options in ("", None):
            chip = FULL_AMPLITUDE
        elif isinstance(options, VantryOptions):
            chip = options.chip_id
        else:
            raise TypeError(f"options should be a VantryOptions or \"\", got {options!r}")
        return self._run(prog, shots, chip)

    def _run(self, programs, shots, chip):
        batch = isinstance(programs, (list, tuple))
        texts = [_text(p) for p in (programs if batch else [programs])]
        return VantryJob(self._client, self._client.submit(texts, shots, chip), batch)

    def submit_batch(self, programs, shots=1000, chip_id=FULL_AMPLITUDE, pending_polls=0):
        """Submit programs or VeltorIR texts as one task; its id."""
        items = programs if isinstance(programs, (list, tuple)) else [programs]
        return self._client.submit([_text(p) for p in items], shots, chip_id, pending_polls)

    def query_batch(self, task_id):
        """(status value, counts per program in submission order, error text)."""
        return self._client.query(task_id)
