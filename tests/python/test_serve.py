"""The HTTP front through the standard client, tritonclient[http]: health, readiness, metadata
and config, inference with JSON and with binary tensors in every datatype, requests at their
own shapes, 16 concurrent clients, requested outputs, the id, and /metrics. Every answer is
compared with onnxruntime running that request alone (conftest's tolerance)."""
import threading
import urllib.request

import numpy as np
import pytest
import tritonclient.http as triton
from tritonclient.utils import InferenceServerException

import vekra_numpy as vn
from conftest import assert_matches_oracle
from http_serving import DATATYPES, values, write_models
from ort_oracle import run_models


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    return write_models(tmp_path_factory.mktemp("serve"))


@pytest.fixture(scope="module")
def server(made):
    with vn.serve({name: path for name, path in made.items()}, port=0, threads=2) as s:
        yield s


@pytest.fixture
def client(server):
    c = triton.InferenceServerClient("127.0.0.1:%d" % server.port, concurrency=4)
    yield c
    c.close()


def tensor(name, array, binary=True):
    t = triton.InferInput(name, list(array.shape), triton.np_to_triton_dtype(array.dtype))
    t.set_data_from_numpy(array, binary_data=binary)
    return t


def test_health_readiness_and_metadata(server, client, made):
    assert client.is_server_live() and client.is_server_ready()
    assert client.is_model_ready("mlp") and client.is_model_ready("mlp", "1")
    assert not client.is_model_ready("nope")
    meta = client.get_server_metadata()
    assert meta["name"] == "vekracore" and "binary_tensor_data" in meta["extensions"]
    assert client.get_model_metadata("tokens") == {
        "name": "tokens", "versions": ["1"], "platform": "onnxruntime_onnx",
        "inputs": [{"name": "ids", "datatype": "INT64", "shape": [-1, -1]},
                   {"name": "x", "datatype": "FP32", "shape": [-1, -1, 3]}],
        "outputs": [{"name": "scaled", "datatype": "FP32", "shape": [-1, -1, 3]},
                    {"name": "pooled", "datatype": "FP32", "shape": [-1, 3]}]}
    config = client.get_model_config("mlp")
    assert config["max_batch_size"] == 32
    assert config["input"] == [{"name": "x", "data_type": "TYPE_FP32", "dims": [8]}]
    assert config["output"] == [{"name": "y", "data_type": "TYPE_FP32", "dims": [4]}]
    with pytest.raises(InferenceServerException, match="unknown model 'nope'"):
        client.get_model_metadata("nope")
    with pytest.raises(InferenceServerException, match="no version '2'"):
        client.get_model_metadata("mlp", "2")


@pytest.mark.parametrize("binary", [True, False], ids=["binary", "json"])
def test_requests_at_their_own_shapes_equal_onnxruntime_alone(client, made, binary):
    rng = np.random.default_rng(1)
    jobs, got = [], []
    for rows, length in [(1, 1), (3, 5), (2, 17), (1, 9)]:
        ids = rng.integers(-50, 50, (rows, length))
        x = rng.standard_normal((rows, length, 3)).astype(np.float32)
        outputs = [triton.InferRequestedOutput(n, binary_data=binary) for n in ("scaled", "pooled")]
        result = client.infer("tokens", [tensor("ids", ids, binary), tensor("x", x, binary)], outputs=outputs,
                              request_id="r%d" % rows)
        assert result.get_response()["id"] == "r%d" % rows
        got.append([result.as_numpy("scaled"), result.as_numpy("pooled")])
        jobs.append((made["tokens"], {"ids": ids, "x": x}))
    for g, expected in zip(got, run_models(jobs)):
        for a, e in zip(g, expected):
            assert_matches_oracle(a, e)


@pytest.mark.parametrize("name,dtype", [(n, d) for n, d, _ in DATATYPES], ids=[n for n, _, _ in DATATYPES])
@pytest.mark.parametrize("binary", [True, False], ids=["binary", "json"])
def test_every_datatype_round_trips(client, name, dtype, binary):
    x = values(dtype, (2, 3), seed=3)
    if name == "FP16" and not binary:
        with pytest.raises(InferenceServerException, match="FP16, which travels as binary data only"):
            client.infer("echo_" + name, [tensor("x", x, binary)],
                         outputs=[triton.InferRequestedOutput("y", binary_data=False)])
        return
    result = client.infer("echo_" + name, [tensor("x", x, binary)],
                          outputs=[triton.InferRequestedOutput("y", binary_data=binary)])
    y = result.as_numpy("y")
    assert y.dtype == x.dtype and y.shape == x.shape
    np.testing.assert_array_equal(y, x)
    assert result.as_numpy("z") is None  # only what was asked for


def test_without_outputs_named_every_output_comes_back(client):
    x = values(np.int32, (1, 3))
    result = client.infer("echo_INT32", [tensor("x", x)])
    np.testing.assert_array_equal(result.as_numpy("y"), x)
    np.testing.assert_array_equal(result.as_numpy("z"), x)


def test_sixteen_concurrent_clients_with_mixed_shapes(server, made):
    rng = np.random.default_rng(5)
    work = [[(rng.integers(-9, 9, (r, n)), rng.standard_normal((r, n, 3)).astype(np.float32))
             for r, n in zip(rng.integers(1, 4, 12), rng.integers(1, 12, 12))] for _ in range(16)]
    answers = [[None] * 12 for _ in range(16)]
    failures = []

    def one_client(c):
        client = triton.InferenceServerClient("127.0.0.1:%d" % server.port)
        try:
            for k, (ids, x) in enumerate(work[c]):
                result = client.infer("tokens", [tensor("ids", ids, k % 2 == 0), tensor("x", x, k % 2 == 0)])
                answers[c][k] = (result.as_numpy("scaled"), result.as_numpy("pooled"))
        except Exception as e:  # reported below, with the client's number
            failures.append((c, e))
        finally:
            client.close()

    threads = [threading.Thread(target=one_client, args=(c,)) for c in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not failures
    expected = run_models([(made["tokens"], {"ids": ids, "x": x}) for c in range(16) for ids, x in work[c]])
    for (scaled, pooled), e in zip((a for c in range(16) for a in answers[c]), expected):
        assert_matches_oracle(scaled, e[0])
        assert_matches_oracle(pooled, e[1])


def test_the_same_batcher_serves_in_process_callers_meanwhile(made):
    with vn.Batcher(made["mlp"], max_batch=8) as batcher, vn.serve({"mlp": batcher}, port=0, threads=1) as s:
        client = triton.InferenceServerClient("127.0.0.1:%d" % s.port)
        x = values(np.float32, (2, 8), seed=9)
        over_http = client.infer("mlp", [tensor("x", x)]).as_numpy("y")
        client.close()
        np.testing.assert_array_equal(over_http, batcher.run({"x": x})[0])
    assert batcher.closed  # closed by its own with, not by the server's
    assert s.closed


def test_metrics_count_what_was_served(made):
    with vn.serve({"mlp": made["mlp"]}, port=0, threads=1) as s:
        client = triton.InferenceServerClient("127.0.0.1:%d" % s.port)
        for _ in range(3):
            client.infer("mlp", [tensor("x", values(np.float32, (1, 8)))])
        with pytest.raises(InferenceServerException):
            client.infer("mlp", [tensor("x", values(np.float32, (1, 7)))])
        client.close()
        text = urllib.request.urlopen(s.url + "/metrics").read().decode()
    lines = dict(line.rsplit(" ", 1) for line in text.splitlines() if line and not line.startswith("#"))
    assert lines['vekra_inference_requests_total{model="mlp",outcome="success"}'] == "3"
    assert lines['vekra_inference_requests_total{model="mlp",outcome="client_error"}'] == "1"
    assert lines['vekra_inference_request_seconds_count{model="mlp"}'] == "3"
    assert lines['vekra_inference_in_flight{model="mlp"}'] == "0"
    assert int(lines['vekra_batcher_rows_total{model="mlp"}']) == 3
    assert lines["vekra_ready"] == "1"
