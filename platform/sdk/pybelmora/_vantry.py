"""The cloud machine: tasks go to the in-process cloud, or to its emulator."""

from _belmora_sim import ops as _ops
from _belmora_sim import settings as _settings
from _belmora_sim import veltorir as _ir
from _belmora_sim.cloud import CloudClient as _CloudClient
from _belmora_sim.cloud import CloudError, check_url as _check_url
from _belmora_sim.tasks import TaskStatus as _TaskStatus

from pybelmora._machines import _Machine, _shots


class Vantry(_Machine):
    """Cloud machine: tasks go to the in-process cloud, or to the emulator
    when a URL is set (``set_vantry_url`` or the setting PYBELMORA_CLOUD_URL)."""

    TaskStatus = _TaskStatus

    def __init__(self):
        super().__init__()
        self._url = None
        self._client = None

    def __repr__(self):
        return f"<Vantry url={self._url or _settings.cloud_url()!r}>"

    def set_vantry_url(self, url):
        try:
            self._url = _check_url(url)
        except ValueError as err:
            raise CloudError(str(err)) from None

    def set_configure(self, max_qubits, max_cbits):
        try:
            super().set_configure(max_qubits, max_cbits)
        except (TypeError, ValueError) as err:
            raise CloudError(str(err)) from None

    def init_qvm(self, token=None, logged=False):
        """Log in with the API ``token``: a CloudError (never naming the token) when refused."""
        if token is None:
            raise CloudError("the cloud machine needs an API token")
        self._client = _CloudClient(token, self._url)
        self._finalized = False

    def _require_login(self):
        if self._client is None:
            raise CloudError("the cloud machine is not logged in: call init_qvm(token) first")
        return self._client

    def _text(self, item):
        if isinstance(item, str):
            return item
        prog = self._program(item)
        return _ir.write(prog._ops, self._width(prog), max(len(self._cbits), _ops.cbit_width(prog._ops)))

    def submit_batch_task(self, programs, shots=1000, chip_id="full_amplitude", pending_polls=0):
        """Submit programs (or VeltorIR texts) as one task; its id."""
        client = self._require_login()
        items = programs if isinstance(programs, (list, tuple)) else [programs]
        texts = [self._text(p) for p in items]
        return client.submit(texts, _shots(shots), chip_id, pending_polls)

    def query_batch_task_state_result(self, task_id):
        """(status value, [{outcome: probability}] per program in order, error text)."""
        status, results, error = self._require_login().query(task_id)
        probs = []
        for found in results:
            total = sum(found.values())
            probs.append({k: v / total for k, v in found.items()})
        return status, probs, error

    def run_with_configuration(self, prog, *args):
        shots = args[-1] if args else None
        task_id = self.submit_batch_task([prog], shots)
        while True:
            status, results, error = self._require_login().query(task_id)
            if status == _TaskStatus.FINISHED:
                return results[0]
            if status in (_TaskStatus.FAILED, _TaskStatus.CANCELLED):
                raise RuntimeError(f"cloud task {task_id} ended {_TaskStatus(status).name}: {error}")
