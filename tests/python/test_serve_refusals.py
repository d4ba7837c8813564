"""What the HTTP front refuses, over raw sockets: broken HTTP and JSON, wrong datatypes, shapes
and data, unknown models, inputs and paths, dimensions that are negative or too large, binary
data that the body does not hold, bodies and headers over their limits, too many connections.
Each gets its 4xx and a message naming the fault, nothing is queued, and the server serves on;
a stalled client blocks nobody and is dropped after the read timeout."""
import json
import socket
import struct
import time

import numpy as np
import pytest

import vekra_numpy as vn
from http_serving import exchange, get, infer_json, post, read_response, write_models

GOOD = infer_json("x", [1, 8], "FP32", [0.5] * 8)


def binary(header, tail):
    """A request of the binary extension: its JSON header, then `tail`."""
    header = json.dumps(header).encode()
    return post("/v2/models/mlp/infer", header + tail, b"Inference-Header-Content-Length: %d\r\n" % len(header))


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    return write_models(tmp_path_factory.mktemp("refusals"))


@pytest.fixture(scope="module")
def server(made):
    with vn.serve({"mlp": made["mlp"], "tokens": made["tokens"], "int8": made["echo_INT8"]}, port=0, threads=2,
                  body_limit=1 << 16, header_limit=2048) as s:
        yield s


def tokens(ids_shape, x_shape, ids=None, x=None):
    count = lambda shape: int(np.prod(shape)) if all(d >= 0 for d in shape) else 0
    return json.dumps({"inputs": [
        {"name": "ids", "shape": ids_shape, "datatype": "INT64", "data": ids if ids is not None else [1] * count(ids_shape)},
        {"name": "x", "shape": x_shape, "datatype": "FP32", "data": x if x is not None else [0.0] * count(x_shape)}]})


REFUSED = [
    ("broken HTTP", b"NOT HTTP AT ALL\r\n\r\n", 400, "malformed HTTP request"),
    ("broken JSON", post("/v2/models/mlp/infer", '{"inputs": [}'), 400, "no valid JSON"),
    ("JSON not an object", post("/v2/models/mlp/infer", "[1, 2]"), 400, "must be a JSON object"),
    ("no inputs", post("/v2/models/mlp/infer", "{}"), 400, 'needs \\"inputs\\"'),
    ("wrong datatype", post("/v2/models/mlp/infer", infer_json("x", [1, 8], "INT32", [1] * 8)), 400,
     "takes datatype FP32, not INT32"),
    ("wrong rank", post("/v2/models/mlp/infer", infer_json("x", [8], "FP32", [1.0] * 8)), 400, "needs shape [-1, 8]"),
    ("wrong fixed dimension", post("/v2/models/mlp/infer", infer_json("x", [1, 7], "FP32", [1.0] * 7)), 400,
     "got [1, 7]"),
    ("too few data", post("/v2/models/mlp/infer", infer_json("x", [1, 8], "FP32", [1.0] * 7)), 400,
     "has 7 data elements, but its shape [1, 8] holds 8"),
    ("too many data", post("/v2/models/mlp/infer", infer_json("x", [1, 8], "FP32", [1.0] * 9)), 400,
     "more data elements than its shape holds"),
    ("text in data", post("/v2/models/mlp/infer", infer_json("x", [1, 8], "FP32", ["a"] * 8)), 400, "no number"),
    ("out of range", post("/v2/models/int8/infer", infer_json("x", [1, 3], "INT8", [1, 300, 2])), 400,
     "holds 300, beyond its datatype's range"),
    ("fraction for an integer", post("/v2/models/int8/infer", infer_json("x", [1, 3], "INT8", [1, 2.5, 2])), 400,
     "integer datatype needs integers"),
    ("unknown input", post("/v2/models/mlp/infer", infer_json("z", [1, 8], "FP32", [1.0] * 8)), 400,
     "unknown input 'z'; the model's inputs are 'x'"),
    ("missing input", post("/v2/models/tokens/infer", infer_json("ids", [1, 2], "INT64", [1, 2])), 400,
     "input 'x' is missing"),
    ("lengths disagree", post("/v2/models/tokens/infer", tokens([1, 2], [1, 3, 3])), 400,
     "inputs that share a dimension share its size"),
    ("rows disagree", post("/v2/models/tokens/infer", tokens([1, 2], [2, 2, 3])), 400,
     "every input of a request has the same rows"),
    ("rows over max_batch", post("/v2/models/mlp/infer", infer_json("x", [33, 8], "FP32", [1.0] * 264)), 400,
     "has 33 rows on axis 0; the model takes 1 to 32"),
    ("no rows", post("/v2/models/mlp/infer", infer_json("x", [0, 8], "FP32", [])), 400, "has 0 rows"),
    ("negative dimension", post("/v2/models/tokens/infer", tokens([1, -2], [1, -2, 3])), 400, "is negative (-2)"),
    ("huge dimension", post("/v2/models/tokens/infer", tokens([1, 1 << 40], [1, 1 << 40, 3], [], [])), 400,
     "beyond any tensor served"),
    ("dimension beyond 64 bits", post("/v2/models/tokens/infer", tokens([1, 1 << 70], [1, 1 << 70, 3], [], [])), 400,
     "must be a non-negative integer"),
    ("shape larger than its data", post("/v2/models/tokens/infer", tokens([1, 1 << 30], [1, 1 << 30, 3], [], [])), 400,
     "more than its data can hold"),
    ("id not a string", post("/v2/models/mlp/infer", infer_json("x", [1, 8], "FP32", [1.0] * 8, id=5)), 400,
     '\\"id\\" must be a string'),
    ("unknown output", post("/v2/models/mlp/infer", infer_json("x", [1, 8], "FP32", [1.0] * 8, outputs=[{"name": "q"}])),
     400, "unknown output 'q'"),
    ("binary header longer than the body",
     post("/v2/models/mlp/infer", GOOD, b"Inference-Header-Content-Length: 100000\r\n"), 400, "longer than the body"),
    ("binary size off the shape",
     binary({"inputs": [{"name": "x", "shape": [1, 8], "datatype": "FP32", "parameters": {"binary_data_size": 16}}]},
            b"x" * 16),
     400, "has 16 bytes of binary data, but its shape [1, 8] of FP32 holds 32"),
    ("binary data past the body",
     binary({"inputs": [{"name": "x", "shape": [1, 8], "datatype": "FP32", "parameters": {"binary_data_size": 32}}]},
            b"x" * 16),
     400, "but the body holds only 16"),
    ("binary data no input claims", binary(json.loads(GOOD), b"x" * 8), 400, "8 bytes of binary data that no input claims"),
    ("compressed body", post("/v2/models/mlp/infer", GOOD, b"Content-Encoding: gzip\r\n"), 415, "not served"),
    ("unknown model", post("/v2/models/nope/infer", GOOD), 404, "unknown model 'nope'"),
    ("unknown version", post("/v2/models/mlp/versions/3/infer", GOOD), 404, "no version '3'"),
    ("unknown path", get("/v3/whatever"), 404, "no such path"),
    ("unknown action", get("/v2/models/mlp/explode"), 404, "no such path"),
    ("GET on infer", get("/v2/models/mlp/infer"), 405, "GET is not served"),
    ("body over the limit", b"POST /v2/models/mlp/infer HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999\r\n\r\n", 413,
     "over the limit of 65536 bytes"),
    ("header over the limit", b"GET /v2 HTTP/1.1\r\nHost: h\r\nX-Long: " + b"a" * 4000 + b"\r\n\r\n", 431,
     "header is over the limit"),
]


@pytest.mark.parametrize("request_,status,message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_each_fault_gets_its_status_and_a_message_naming_it(server, request_, status, message):
    got, headers, body = exchange(server.port, request_)
    assert (got, message in body.decode()) == (status, True), body
    assert json.loads(body)["error"]
    assert headers["content-type"] == "application/json"
    # the server serves on, and queued nothing for the refused request
    good, _, answer = exchange(server.port, post("/v2/models/mlp/infer", GOOD))
    assert good == 200 and len(json.loads(answer)["outputs"][0]["data"]) == 4


def test_refused_requests_queue_nothing(made):
    with vn.Batcher(made["mlp"]) as b, vn.serve({"mlp": b}, port=0, threads=1) as s:
        for _, request_, status, _ in REFUSED[1:24]:
            if b"/mlp/" in request_:
                assert exchange(s.port, request_)[0] == status
        assert b.stats()["requests"] == 0


def test_a_kept_alive_connection_serves_on_after_a_refusal(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        for body, status in [(GOOD, 200), ("{", 400), (GOOD, 200), (infer_json("x", [1, 8], "INT8", [1] * 8), 400),
                             (GOOD, 200)]:
            s.sendall(post("/v2/models/mlp/infer", body))
            assert read_response(s)[0] == status


def test_binary_outputs_and_inputs_over_a_raw_socket(server):
    x = np.arange(8, dtype=np.float32).reshape(1, 8)
    header = json.dumps({"id": "b1", "inputs": [{"name": "x", "shape": [1, 8], "datatype": "FP32",
                                                 "parameters": {"binary_data_size": 32}}],
                         "outputs": [{"name": "y", "parameters": {"binary_data": True}}]}).encode()
    status, headers, body = exchange(server.port, post("/v2/models/mlp/infer", header + x.tobytes(),
                                                       b"Inference-Header-Content-Length: %d\r\n" % len(header)))
    assert status == 200 and headers["content-type"] == "application/octet-stream"
    size = int(headers["inference-header-content-length"])
    meta = json.loads(body[:size])
    assert meta["id"] == "b1" and meta["outputs"][0]["parameters"]["binary_data_size"] == 16
    y = np.frombuffer(body[size:], np.float32)
    _, _, plain = exchange(server.port, post("/v2/models/mlp/infer", infer_json("x", [1, 8], "FP32", x.ravel().tolist())))
    np.testing.assert_array_equal(y, json.loads(plain)["outputs"][0]["data"])


def test_a_stalled_half_sent_request_blocks_nobody_and_is_dropped(made):
    with vn.serve({"mlp": made["mlp"]}, port=0, threads=1, read_timeout=3.0) as s:
        stalled = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        body = GOOD.encode()
        start = time.monotonic()
        stalled.sendall(post("/v2/models/mlp/infer", body)[:-len(body) // 2])  # half the body, then nothing
        try:
            for _ in range(20):  # on the same I/O thread as the stalled one
                assert exchange(s.port, post("/v2/models/mlp/infer", GOOD))[0] == 200
            assert time.monotonic() - start < 2.5  # well within the stalled one's read timeout
            stalled.settimeout(10)
            assert stalled.recv(100) == b""  # closed once its read timeout (3 s) has passed
            assert 2.9 < time.monotonic() - start < 8
        finally:
            stalled.close()


def test_an_idle_kept_alive_connection_closes_after_the_idle_timeout(made):
    with vn.serve({"mlp": made["mlp"]}, port=0, threads=1, idle_timeout=0.5) as s:
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as c:
            c.sendall(get("/v2/health/live"))
            assert read_response(c)[0] == 200
            start = time.monotonic()
            assert c.recv(100) == b""
            assert 0.4 < time.monotonic() - start < 5


def test_connections_over_the_cap_get_503(made):
    with vn.serve({"mlp": made["mlp"]}, port=0, threads=1, max_connections=2) as s:
        held = [socket.create_connection(("127.0.0.1", s.port), timeout=10) for _ in range(2)]
        try:
            for h in held:
                h.sendall(get("/v2/health/live"))
                assert read_response(h)[0] == 200
            status, _, body = exchange(s.port, get("/v2/health/live"))
            assert status == 503 and b"too many connections" in body
        finally:
            for h in held:
                h.close()
        time.sleep(0.2)
        assert exchange(s.port, get("/v2/health/live"))[0] == 200
        assert 'vekra_http_connections_refused_total 1' in s.metrics()


def test_serve_refuses_bad_arguments(made, tmp_path):
    with pytest.raises(TypeError, match="mapping from model name"):
        vn.serve([made["mlp"]], port=0)
    with pytest.raises(TypeError, match="must be a path, a ModelSpec or a Batcher"):
        vn.serve({"mlp": 3}, port=0)
    with pytest.raises(ValueError, match="hold no '/'"):
        vn.serve({"a/b": made["mlp"]}, port=0)
    with pytest.raises(ValueError, match="body_limit must be at least 1"):
        vn.serve({"mlp": made["mlp"]}, port=0, body_limit=0)
    with pytest.raises(ValueError, match="port must be 0 to 65535"):
        vn.serve({"mlp": made["mlp"]}, port=70000)
    with vn.serve({"mlp": made["mlp"]}, port=0) as s, pytest.raises(RuntimeError, match="cannot listen"):
        vn.serve({"mlp": made["mlp"]}, port=s.port)
    with pytest.raises(ValueError, match="is closed"):
        b = vn.Batcher(made["mlp"])
        b.close()
        vn.serve({"mlp": b}, port=0)
