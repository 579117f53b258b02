"""Client side of the cloud: the in-process store (local mode) or the emulator
over HTTP (emulator mode). The token travels in an Authorization header and
appears in no message, log line or repr."""

import json
import urllib.error
import urllib.request

from _belmora_sim import settings, tasks


# The address of the in-process cloud, whatever the settings say: local
# simulator and fake-cloud runs name it, so that a configured emulator only
# ever sees real cloud logins.
IN_PROCESS = "in-process"


class CloudError(Exception):
    """Creating, configuring or logging in a cloud machine failed."""


def check_token(token):
    """CloudError, never naming the value, for a token an HTTP header cannot carry."""
    if not isinstance(token, str):
        raise CloudError(f"a cloud token should be a string, got {type(token).__name__}")
    if not token:
        raise CloudError("the cloud token is empty")
    # C0 and C1 controls, DEL included: a line end read with the token from a file is the usual one.
    if any(ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F for ch in token):
        raise CloudError("the cloud token holds a control character (a line end read from a file?)")
    try:
        token.encode("latin-1")
    except UnicodeEncodeError:
        raise CloudError("the cloud token holds characters an HTTP header cannot carry") from None


def check_url(url):
    if not isinstance(url, str) or not url.startswith(("http://", "https://")):
        raise ValueError(f"a cloud URL should start with http:// or https://, got {url!r}")
    return url.rstrip("/")


class CloudClient:
    """One login to the cloud: ``url`` None for the configured address (the
    in-process cloud when none is set), ``IN_PROCESS`` for the in-process
    cloud in any case."""

    __slots__ = ("_url", "_token")

    def __init__(self, token, url=None):
        check_token(token)
        if url is None:
            url = settings.cloud_url()
        elif url == IN_PROCESS:
            url = None
        self._url = None if url is None else check_url(url)
        self._token = token
        self._call("login", {})

    def __repr__(self):
        return f"CloudClient(url={self._url!r})"

    @property
    def url(self):
        return self._url

    def submit(self, texts, shots, chip_id="full_amplitude", pending_polls=0):
        return self._call("submit", {"programs": texts, "shots": shots, "chip_id": chip_id,
                                     "pending_polls": pending_polls})["task_id"]

    def query(self, task_id):
        reply = self._call("query", {"task_id": task_id})
        return reply["status"], reply["results"], reply["error"]

    def _call(self, endpoint, body):
        if self._url is None:
            return _local(endpoint, tasks.owner_of(self._token), body)
        data = json.dumps(body).encode("utf-8")
        request = urllib.request.Request(
            f"{self._url}/{endpoint}", data=data, method="POST",
            headers={"Content-Type": "application/json", "Authorization": f"Bearer {self._token}"})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                raw = response.read()
        except urllib.error.HTTPError as err:
            try:
                message = json.loads(err.read().decode("utf-8")).get("error", "")
            except (ValueError, AttributeError):
                message = ""
            message = message.replace(self._token, "***") if message else f"HTTP {err.code}"
            if err.code == 401:
                raise CloudError(f"the cloud refused the token: {message}") from None
            if err.code == 404:
                raise KeyError(message) from None
            raise ValueError(f"the cloud refused the request: {message}") from None
        except (urllib.error.URLError, OSError) as err:
            raise CloudError(f"cannot reach the cloud at {self._url}: {getattr(err, 'reason', err)}") from None
        except (UnicodeEncodeError, ValueError):
            # The HTTP layer's own text quotes the refused header, token and all.
            raise CloudError("the HTTP layer refused the request headers (is the token well formed?)") from None
        return json.loads(raw.decode("utf-8"))


def _local(endpoint, owner, body):
    store = tasks.LOCAL_STORE
    if endpoint == "login":
        return {"ok": True}
    if endpoint == "submit":
        return {"task_id": store.submit(owner, body["programs"], body["shots"], body["chip_id"],
                                        body["pending_polls"])}
    status, results, error = store.query(owner, body["task_id"])
    return {"status": status, "results": results, "error": error}
