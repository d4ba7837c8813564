"""What the HTTP front's tests share: the models they serve (written with onnx.helper), a raw
HTTP/1.1 exchange over a socket, and the comparison of an answer with onnxruntime running the
request alone (conftest's tolerance)."""
import json
import socket

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from conftest import save_graph as save

F = TensorProto.FLOAT
# Every datatype the front carries, as (name, numpy dtype, ONNX element type).
DATATYPES = [
    ("BOOL", np.bool_, TensorProto.BOOL),
    ("INT8", np.int8, TensorProto.INT8),
    ("INT16", np.int16, TensorProto.INT16),
    ("INT32", np.int32, TensorProto.INT32),
    ("INT64", np.int64, TensorProto.INT64),
    ("UINT8", np.uint8, TensorProto.UINT8),
    ("UINT16", np.uint16, TensorProto.UINT16),
    ("UINT32", np.uint32, TensorProto.UINT32),
    ("UINT64", np.uint64, TensorProto.UINT64),
    ("FP16", np.float16, TensorProto.FLOAT16),
    ("FP32", np.float32, TensorProto.FLOAT),
    ("FP64", np.float64, TensorProto.DOUBLE),
]


def constant(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype), name)


def write_models(folder):
    """mlp: x (batch, 8) -> y (batch, 4) = relu(x W + b); tokens: ids INT64 (batch, length) and
    x FP32 (batch, length, 3) -> scaled (batch, length, 3) = x * 2 + ids, pooled (batch, 3) = the
    sum over length (each request at its own length); echo_<T>: x (batch, 3) of each datatype ->
    y = x, z = x (pass-through and identity)."""
    rng = np.random.default_rng(7)
    made = {
        "mlp": save(folder, "mlp", [helper.make_node("MatMul", ["x", "W"], ["h"]),
                                    helper.make_node("Add", ["h", "b"], ["a"]),
                                    helper.make_node("Relu", ["a"], ["y"])],
                    [helper.make_tensor_value_info("x", F, ["batch", 8])],
                    [helper.make_tensor_value_info("y", F, ["batch", 4])],
                    [constant("W", rng.standard_normal((8, 4))), constant("b", rng.standard_normal(4))]),
        "tokens": save(folder, "tokens", [helper.make_node("Cast", ["ids"], ["idf"], to=F),
                                          helper.make_node("Unsqueeze", ["idf", "axm1"], ["id3"]),
                                          helper.make_node("Mul", ["x", "two"], ["x2"]),
                                          helper.make_node("Add", ["x2", "id3"], ["scaled"]),
                                          helper.make_node("ReduceSum", ["scaled", "ax1"], ["pooled"], keepdims=0)],
                       [helper.make_tensor_value_info("ids", TensorProto.INT64, ["batch", "length"]),
                        helper.make_tensor_value_info("x", F, ["batch", "length", 3])],
                       [helper.make_tensor_value_info("scaled", F, ["batch", "length", 3]),
                        helper.make_tensor_value_info("pooled", F, ["batch", 3])],
                       [constant("two", 2.0), constant("axm1", [-1], np.int64), constant("ax1", [1], np.int64)]),
    }
    for name, _, onnx_type in DATATYPES:
        made["echo_" + name] = save(folder, "echo_" + name,
                                    [helper.make_node("Identity", ["x"], ["y"]), helper.make_node("Identity", ["x"], ["z"])],
                                    [helper.make_tensor_value_info("x", onnx_type, ["batch", 3])],
                                    [helper.make_tensor_value_info("y", onnx_type, ["batch", 3]),
                                     helper.make_tensor_value_info("z", onnx_type, ["batch", 3])])
    return made


def values(dtype, shape, seed=0):
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return rng.integers(0, 2, shape).astype(bool)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
    return rng.standard_normal(shape).astype(dtype)


def exchange(port, request, timeout=10.0):
    """Sends raw bytes and reads one response: (status, headers {lower name: value}, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        return read_response(s)


def read_response(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a response: %r" % data)
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, body


def post(path, body, extra=b"", host=b"127.0.0.1"):
    if isinstance(body, str):
        body = body.encode()
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: " + host + b"\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)


def get(path):
    return b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def infer_json(name, shape, datatype, data, **more):
    body = {"inputs": [{"name": name, "shape": list(shape), "datatype": datatype, "data": data}]}
    body.update(more)
    return json.dumps(body)
