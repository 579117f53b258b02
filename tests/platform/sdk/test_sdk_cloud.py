"""The cloud through v2 ``Vantry`` and v3 ``VantryService``, in local mode and
against the emulator process: tokens, polling, failures, result order."""

import json
import secrets
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

import pybelmora as bm
import pybelmora3
from pybelmora3 import core as bm3
from pybelmora3.vantry import VantryOptions, VantryService

FINISHED, FAILED, COMPUTING = 3, 4, 2


def _v2_cloud(token, url=None):
    m = bm.Vantry()
    if url:
        m.set_vantry_url(url)
    m.set_configure(72, 72)
    m.init_qvm(token, True)
    return m


def _programs():
    """X on qubit k of three, measured into bits 0..2: outcome with one 1."""
    out = []
    for k in range(3):
        p = bm3.QProg() << bm3.X(k) << bm3.measure([0, 1, 2], [0, 1, 2])
        out.append(p)
    return out


def _settled(query, task_id):
    """The first answer of ``query(task_id)`` that is neither WAITING nor COMPUTING (the emulator runs tasks
    on its worker thread)."""
    for _ in range(6000):
        answer = query(task_id)
        if answer[0] not in (1, COMPUTING):
            return answer
        time.sleep(0.005)
    raise AssertionError(f"task {task_id} never settled")


def _want(k):
    return format(1 << k, "03b")


@pytest.fixture(params=["local", "emulator"])
def cloud(request):
    """(url or None, accepted token) for both modes."""
    if request.param == "local":
        return None, secrets.token_hex(8)
    url, token, _ = request.getfixturevalue("emulator")
    return url, token


def test_v2_batch_results_in_submission_order_with_polling(cloud):
    url, token = cloud
    m = _v2_cloud(token, url)
    q, c = m.qAlloc_many(3), m.cAlloc_many(3)
    progs = [bm.QProg() << bm.X(q[k]) << bm.Measure(q[0], c[0]) << bm.Measure(q[1], c[1]) << bm.Measure(q[2], c[2])
             for k in range(3)]
    task = m.submit_batch_task(progs, shots=100, pending_polls=2)
    states = []
    for _ in range(6000):
        status, results, third = m.query_batch_task_state_result(task)
        states.append(status)
        if status != COMPUTING and status != 1:
            break
        time.sleep(0.001)
    assert states[:2] == [COMPUTING, COMPUTING] and states[-1] == bm.Vantry.TaskStatus.FINISHED.value == FINISHED
    assert results == [{_want(k): 1.0} for k in range(3)] and third == ""
    assert m.run_with_configuration(progs[1], 20) == {_want(1): 20}


def test_v3_batch_jobs_and_a_failed_text(cloud):
    url, token = cloud
    service = VantryService(token, url=url)
    task = service.submit_batch(_programs(), 50, "full_amplitude")
    status, counts, error = _settled(service.query_batch, task)
    assert (status, counts, error) == (FINISHED, [{_want(k): 50} for k in range(3)], "")
    bad = service.submit_batch(["QINIT 2\nCREG 2\nH q[0]\nBOGUS q[1]\n"], 10, "some_chip")
    status, counts, error = _settled(service.query_batch, bad)
    assert status == FAILED and counts == [] and "line 4" in error
    job = service.run(_programs()[2], 30, VantryOptions())
    assert job.result().get_countss() == {_want(2): 30}
    job = service.run(_programs()[:2], 30, "")
    assert job.result().get_countss() == [{_want(0): 30}, {_want(1): 30}]
    with pytest.raises(KeyError):
        service.query_batch("not-a-task")
    # A task is visible only to the token that submitted it.
    if url is None:
        other = VantryService(secrets.token_hex(8))
        with pytest.raises(KeyError):
            other.query_batch(task)


def test_tokens_are_checked_and_never_shown(cloud):
    url, token = cloud
    with pytest.raises(Exception) as info:
        _v2_cloud("", url)
    assert isinstance(info.value, bm.CloudError)
    if url is None:
        return
    wrong = secrets.token_hex(16)
    for make in (lambda: _v2_cloud(wrong, url), lambda: VantryService(wrong, url=url)):
        with pytest.raises(Exception) as info:
            make()
        assert wrong not in str(info.value) and wrong not in repr(info.value)
    service = VantryService(token, url=url)
    assert token not in repr(service) and token not in repr(_v2_cloud(token, url))


def test_set_vantry_url_refuses_other_schemes():
    m = bm.Vantry()
    with pytest.raises(Exception):
        m.set_vantry_url("ftp://example")
    d = bm.DunmoreMachine()
    d.set_config(8, 8)
    with pytest.raises(ValueError):
        d.init_qvm("file:///etc/passwd", True)
    d.init_qvm("http://127.0.0.1:1", True)
    q, c = d.qAlloc_many(1), d.cAlloc_many(1)
    assert d.run_with_configuration(bm.QProg() << bm.X(q[0]) << bm.Measure(q[0], c[0]), 4) == {"1": 4}


def _post(url, endpoint, body, token, raw=None):
    data = raw if raw is not None else json.dumps(body).encode()
    req = urllib.request.Request(f"{url}/{endpoint}", data=data, method="POST",
                                 headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as err:
        return err.code, json.loads(err.read() or b"{}")


def test_emulator_refuses_bad_requests_and_keeps_serving(emulator):
    url, token, proc = emulator
    assert _post(url, "login", {}, "x" + token)[0] == 401
    assert _post(url, "submit", None, token, raw=b"\x80\x04pickle")[0] == 400
    assert _post(url, "submit", None, token, raw=b"x" * 300000)[0] == 413
    wide = "QINIT 11\nCREG 1\nH q[10]\n"
    code, body = _post(url, "submit", {"programs": [wide], "shots": 5}, token)
    assert code == 400 and "limit" in body["error"]
    assert _post(url, "submit", {"programs": "H q[0]", "shots": 5}, token)[0] == 400
    code, body = _post(url, "submit", {"programs": ["QINIT 1\nCREG 1\nH q[0]\nMEASURE q[0],c[0]\n"], "shots": 5},
                       token)
    assert code == 200
    reply = _settled(lambda t: (lambda r: (r["status"], r))(_post(url, "query", {"task_id": t}, token)[1]),
                     body["task_id"])[1]
    assert sum(reply["results"][0].values()) == 5
    assert proc.poll() is None


def test_cloud_url_setting_selects_the_emulator(emulator, monkeypatch):
    url, token, _ = emulator
    monkeypatch.setenv("PYBELMORA_CLOUD_URL", url)
    with pytest.raises(pybelmora3.vantry.CloudError):
        VantryService(secrets.token_hex(8))
    service = VantryService(token)
    assert _settled(service.query_batch, service.submit_batch(_programs()[:1], 7))[1] == [{_want(0): 7}]


@pytest.mark.parametrize("bad", ["f5af0c98\n", "f5af\r\n", "f5\x00af", "f5af\x7f", "f5af\u20ac"])
def test_a_token_a_header_cannot_carry_is_refused_without_being_shown(cloud, bad):
    url, _ = cloud
    url = url or "http://127.0.0.1:9"    # nothing listens there: the check comes before any request
    for make in (lambda: _v2_cloud(bad, url), lambda: VantryService(bad, url=url), lambda: _v2_cloud(bad)):
        with pytest.raises(bm.CloudError) as info:
            make()
        assert bad not in str(info.value) and bad.strip() not in str(info.value)


def test_a_header_the_http_layer_refuses_becomes_a_cloud_error(emulator):
    from _belmora_sim.cloud import CloudClient
    url, token, _ = emulator
    client = CloudClient(token, url)
    client._token = token + "\n"     # past the constructor's check: the HTTP layer's refusal is caught too
    with pytest.raises(bm.CloudError) as info:
        client.submit(["QINIT 1\nCREG 1\nH q[0]\n"], 5)
    assert token not in str(info.value)


def test_emulator_bounds_what_one_task_may_cost(emulator):
    url, token, proc = emulator
    depth = 99_000
    code, body = _post(url, "submit", None, token, raw=b"[" * depth + b"]" * depth)
    assert (code, body) == (400, {"error": "the body is not JSON"})
    late_measure = "QINIT 1\nCREG 1\nMEASURE q[0],c[0]\nH q[0]\n"
    code, body = _post(url, "submit", {"programs": [late_measure], "shots": 10**12}, token)
    assert code == 400 and "shots" in body["error"] and "limit" in body["error"]
    code, body = _post(url, "submit", {"programs": [late_measure], "shots": 10**6}, token)
    assert code == 200
    query = lambda t: (lambda r: (r["status"], r))(_post(url, "query", {"task_id": t}, token)[1])  # noqa: E731
    reply = _settled(query, body["task_id"])[1]
    assert reply["status"] == FAILED and "limit" in reply["error"] and reply["results"] == []
    # The worker is free for the next task.
    code, body = _post(url, "submit", {"programs": [late_measure], "shots": 20}, token)
    assert sum(_settled(query, body["task_id"])[1]["results"][0].values()) == 20
    assert proc.poll() is None


def _emulator_cli(*args, timeout=60):
    return subprocess.run([sys.executable, "-m", "_belmora_sim.emulator", *args], capture_output=True, text=True,
                          timeout=timeout)


def test_emulator_help_explains_every_option():
    done = _emulator_cli("--help")
    assert done.returncode == 0
    options = done.stdout.split("options:", 1)[1]
    for flag in ("--host", "--port", "--tokens-file", "--max-body", "--max-qubits", "--max-shots", "--max-shot-steps"):
        line = next(line for line in options.splitlines() if line.strip().startswith(flag))
        assert len(line.split(maxsplit=2)) == 3, line  # the flag, its value name and a help text
    assert "PYBELMORA_CLOUD_URL" in done.stdout


@pytest.mark.parametrize("args, message", [
    (["--port", "70000"], "a port is 0 to 65535, got 70000"),
    (["--port", "x"], "should be a whole number, got 'x'"),
    (["--max-shots", "0"], "should be at least 1, got 0"),
    (["--host", "10.1.2.3"], "the emulator serves the loopback interface only"),
    (["--tokens-file", "missing-tokens"], "cannot read the tokens file 'missing-tokens'"),
    (["--port", "busy"], "cannot listen on 127.0.0.1 port"),
])
def test_emulator_refuses_a_bad_command_line_with_a_usage_error(args, message, tmp_path):
    tokens = tmp_path / "tokens"
    tokens.write_text("t0ken\n")
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        args = [str(busy.getsockname()[1]) if a == "busy" else a for a in args]
        if "--tokens-file" not in args:
            args += ["--tokens-file", str(tokens)]
        done = _emulator_cli(*args)
    assert done.returncode == 2 and "Traceback" not in done.stderr
    assert message in done.stderr.splitlines()[-1]


def test_emulator_listens_on_the_ipv6_loopback(tmp_path):
    if not socket.has_ipv6:
        pytest.skip("no IPv6 here")
    tokens = tmp_path / "tokens"
    token = secrets.token_hex(8)
    tokens.write_text(token + "\n")
    proc = subprocess.Popen([sys.executable, "-m", "_belmora_sim.emulator", "--host", "::1", "--tokens-file",
                             str(tokens)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        if not line:
            pytest.skip("the IPv6 loopback is not available: " + proc.stderr.read().strip().splitlines()[-1])
        assert line.startswith("listening on [::1]:")
        service = VantryService(token, url=f"http://{line.split()[-1]}")
        assert _settled(service.query_batch, service.submit_batch(_programs()[:1], 5))[1] == [{_want(0): 5}]
    finally:
        proc.kill()
        proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()
