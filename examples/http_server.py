"""Serves a model over HTTP (the KServe v2 inference protocol) from native threads.

    python examples/http_server.py [--port 8000] [--model mlp.onnx]

writes a small perceptron (x: ["batch", 8] -> y: ["batch", 3]) to --model unless that file
exists, and serves it as "mlp" until Ctrl-C, while the same Batcher keeps serving this process
too. The same file serves from the command line: python -m vekra_serve mlp=mlp.onnx --port 8000.
examples/http_client.py talks to either."""
import argparse
import os
import signal
import threading

import numpy as np
from onnx import TensorProto, helper, numpy_helper, save

import vekracore  # noqa: F401  (vekra_numpy works on vekracore's model class)
import vekra_numpy as vn


def write_model(path: str) -> None:
    rng = np.random.default_rng(0)
    weights = {"w1": rng.standard_normal((8, 16)), "b1": rng.standard_normal(16),
               "w2": rng.standard_normal((16, 3)), "b2": rng.standard_normal(3)}
    graph = helper.make_graph(
        [helper.make_node("Gemm", ["x", "w1", "b1"], ["h"]), helper.make_node("Relu", ["h"], ["r"]),
         helper.make_node("Gemm", ["r", "w2", "b2"], ["y"])],
        "mlp",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 8])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 3])],
        initializer=[numpy_helper.from_array(a.astype(np.float32), n) for n, a in weights.items()])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21)], ir_version=10), path)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--model", default="mlp.onnx")
    args = parser.parse_args()
    if not os.path.exists(args.model):
        write_model(args.model)
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    with vn.Batcher(args.model, max_batch=32) as batcher, vn.serve({"mlp": batcher}, port=args.port) as server:
        print("serving mlp at", server.url, flush=True)
        print("  curl -s %s/v2/models/mlp/infer -d '{\"inputs\": [{\"name\": \"x\", \"shape\": [1, 8], "
              "\"datatype\": \"FP32\", \"data\": [1, 2, 3, 4, 5, 6, 7, 8]}]}'" % server.url, flush=True)
        # the same Batcher still serves this process
        (y,) = batcher.run({"x": np.ones((1, 8), np.float32)})
        print("in-process:", y)
        while not stop.wait(0.5):
            pass
    print("drained and closed")


if __name__ == "__main__":
    main()
