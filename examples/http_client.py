"""Talks to examples/http_server.py (or python -m vekra_serve mlp=mlp.onnx) two ways: the
standard KServe v2 client, tritonclient[http], with binary tensors, and plain JSON over urllib.

    python examples/http_client.py [--url 127.0.0.1:8000]"""
import argparse
import json
import urllib.request

import numpy as np
import tritonclient.http as triton  # type: ignore[import-untyped]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", default="127.0.0.1:8000")
    args = parser.parse_args()

    client = triton.InferenceServerClient(args.url)
    assert client.is_server_ready() and client.is_model_ready("mlp")
    print(client.get_model_metadata("mlp"))
    x = np.arange(16, dtype=np.float32).reshape(2, 8)
    tensor = triton.InferInput("x", list(x.shape), "FP32")
    tensor.set_data_from_numpy(x)  # binary data (the client's default)
    result = client.infer("mlp", [tensor], outputs=[triton.InferRequestedOutput("y")])
    print("tritonclient:", result.as_numpy("y"))
    client.close()

    body = json.dumps({"id": "one", "inputs": [{"name": "x", "shape": [1, 8], "datatype": "FP32",
                                                "data": x[0].tolist()}]}).encode()
    with urllib.request.urlopen("http://%s/v2/models/mlp/infer" % args.url, data=body) as answer:
        print("JSON:", json.load(answer)["outputs"][0]["data"])


if __name__ == "__main__":
    main()
