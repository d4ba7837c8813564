"""Ending the HTTP front under load: close() and SIGTERM of `python -m vekra_serve` answer every
request in flight, none with a 5xx, and the command exits 0. The command prints its address
first, serves a NAME=PATH model and a model repository folder (NAME/1/model.onnx), and the
standard client talks to it."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import tritonclient.http as triton

import vekra_numpy as vn
from http_serving import post, read_response, write_models

GOOD = json.dumps({"inputs": [{"name": "x", "shape": [1, 8], "datatype": "FP32", "data": [0.25] * 8}]}).encode()


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    return write_models(tmp_path_factory.mktemp("drain"))


def load(port, clients, stop):
    """Keeps `clients` kept-alive connections busy until `stop`; the statuses they got, and the
    ways their connections ended (a refused or closed connection once the server closes is no
    failure: a client retries those elsewhere)."""
    statuses, ends = [], []

    def one():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError as e:
            ends.append(type(e).__name__)
            return
        with s:
            while not stop.is_set():
                try:
                    s.sendall(post("/v2/models/mlp/infer", GOOD))
                    statuses.append(read_response(s)[0])
                except (OSError, ConnectionError) as e:
                    ends.append(type(e).__name__)
                    return

    threads = [threading.Thread(target=one) for _ in range(clients)]
    for t in threads:
        t.start()
    return threads, statuses, ends


def test_close_under_load_drains_without_5xx(made):
    s = vn.serve({"mlp": made["mlp"]}, port=0, threads=2)
    stop = threading.Event()
    threads, statuses, ends = load(s.port, 16, stop)
    time.sleep(0.5)
    assert s.close(timeout=10) is True
    stop.set()
    for t in threads:
        t.join(10)
    assert statuses and set(statuses) == {200}, set(statuses)
    assert s.closed and s.batchers["mlp"].closed  # the Batcher serve() made for a path
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", s.port), timeout=2)


def test_readiness_goes_false_while_draining(made):
    with vn.serve({"mlp": made["mlp"]}, port=0, threads=1) as s:
        client = triton.InferenceServerClient("127.0.0.1:%d" % s.port)
        assert client.is_server_ready()
        client.close()
        assert "vekra_ready 1" in s.metrics()
        s.close()
        assert "vekra_ready 0" in s.metrics()


def serve_command(*args):
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    child = subprocess.Popen([sys.executable, "-m", "vekra_serve", "--port", "0", "--threads", "2"] + list(args),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    url = child.stdout.readline().strip()
    assert url.startswith("http://127.0.0.1:"), (url, child.stderr.read() if child.poll() is not None else "")
    return child, int(url.rsplit(":", 1)[1])


def test_the_command_drains_on_sigterm_and_exits_0(made):
    child, port = serve_command("mlp=" + made["mlp"])
    try:
        stop = threading.Event()
        threads, statuses, ends = load(port, 16, stop)
        time.sleep(0.5)
        child.send_signal(signal.SIGTERM)
        _, err = child.communicate(timeout=30)
        assert child.returncode == 0, err
        stop.set()
        for t in threads:
            t.join(10)
        assert statuses and set(statuses) == {200}, set(statuses)
    finally:
        if child.poll() is None:
            child.kill()
        child.communicate()


def test_the_command_serves_a_model_repository_to_the_standard_client(made, tmp_path):
    for name in ("mlp", "tokens"):
        os.makedirs(tmp_path / name / "1")
        shutil.copy(made[name], tmp_path / name / "1" / "model.onnx")
    child, port = serve_command(str(tmp_path))
    try:
        client = triton.InferenceServerClient("127.0.0.1:%d" % port)
        assert client.is_model_ready("mlp") and client.is_model_ready("tokens")
        x = np.ones((2, 8), np.float32)
        t = triton.InferInput("x", [2, 8], "FP32")
        t.set_data_from_numpy(x)
        assert client.infer("mlp", [t]).as_numpy("y").shape == (2, 4)
        client.close()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
        assert child.returncode == 0, err
    finally:
        if child.poll() is None:
            child.kill()
        child.communicate()


def test_the_command_refuses_what_is_no_model():
    done = subprocess.run([sys.executable, "-m", "vekra_serve", "--port", "0", "not-a-model"], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 2 and "neither NAME=PATH nor a model repository" in done.stderr
