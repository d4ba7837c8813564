"""Serves a small text encoder to many callers at once, each sentence at its own length.

An encoder with masked self-attention is written with the onnx package (IR 10, opset 21):
input_ids and attention_mask of shape ["batch", "sequence"], and the mean of the attended
embeddings over the tokens the mask keeps, ["batch", 16]. A vekra_numpy.Batcher pads the
sentences that arrive together to the longest of a run (the mask takes the padding out) and
cuts each result back; every answer is checked against the same sentence run alone, and the
batcher's stats show how many sentences shared a run and how much of it was padding."""
import asyncio
import os
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import vekra_numpy as vn

VOCAB, WIDTH = 100, 16
rng = np.random.default_rng(0)
constants = {"W": rng.standard_normal((VOCAB, WIDTH)).astype(np.float32), "big": np.float32(1e9),
             "one": np.float32(1.0), "ax1": np.array([1], np.int64), "axm1": np.array([-1], np.int64)}
graph = helper.make_graph(
    [helper.make_node("Gather", ["W", "input_ids"], ["E"]),
     helper.make_node("Transpose", ["E"], ["Et"], perm=[0, 2, 1]),
     helper.make_node("MatMul", ["E", "Et"], ["scores"]),
     helper.make_node("Cast", ["attention_mask"], ["m"], to=TensorProto.FLOAT),
     helper.make_node("Sub", ["m", "one"], ["m1"]),
     helper.make_node("Mul", ["m1", "big"], ["bias2"]),
     helper.make_node("Unsqueeze", ["bias2", "ax1"], ["bias"]),  # masked keys get -1e9
     helper.make_node("Add", ["scores", "bias"], ["masked"]),
     helper.make_node("Softmax", ["masked"], ["P"], axis=-1),
     helper.make_node("MatMul", ["P", "E"], ["hidden"]),
     helper.make_node("Unsqueeze", ["m", "axm1"], ["m3"]),
     helper.make_node("Mul", ["hidden", "m3"], ["kept"]),
     helper.make_node("ReduceSum", ["kept", "ax1"], ["total"], keepdims=0),
     helper.make_node("ReduceSum", ["m3", "ax1"], ["count"], keepdims=0),
     helper.make_node("Div", ["total", "count"], ["embedding"])],
    "encoder",
    [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
     helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"])],
    [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["batch", WIDTH])],
    initializer=[numpy_helper.from_array(np.asarray(v), k) for k, v in constants.items()])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 21)], ir_version=10)

# sentences of 3 to 40 tokens, as a tokenizer gives them: one row each, at its own length
sentences = [rng.integers(1, VOCAB, (1, n)) for n in rng.integers(3, 41, 64)]


def request(ids):
    return {"input_ids": ids, "attention_mask": np.ones_like(ids)}


async def serve(batcher):
    return await asyncio.gather(*(batcher.run_async(request(s)) for s in sentences))

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "encoder.onnx")
    onnx.save(model, path)
    with vn.Batcher(path, max_batch=16, pad={"input_ids": 0, "attention_mask": 0}, max_tokens=512) as batcher:
        alone = [batcher.run(request(s))[0] for s in sentences]  # one at a time: no padding
        before = batcher.stats()
        together = asyncio.run(serve(batcher))                    # all at once: merged and padded
        after = batcher.stats()
    for (got,), expected in zip(together, alone):
        np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-6)
    print(f"{len(sentences)} sentences of 3 to 40 tokens, each answer equal to the sentence run alone")
    runs = after["runs"] - before["runs"]
    print(f"all at once: {runs} runs ({len(sentences) / runs:.1f} sentences a run on average); "
          f"padding, over both rounds: {100 * after['padded_share']:.0f} % of the padded inputs' elements")
