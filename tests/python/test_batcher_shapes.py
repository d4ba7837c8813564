"""Batcher requests at their own shapes: a masked text encoder with and without padding, a
streaming model with its batch on axis 1 of a state and a scalar input shared by a run, an
output whose batch is declared under another symbol, a model whose dynamic dimensions have no
names. Every result against onnxruntime running that request alone at its own shape (a child
interpreter); every refusal of a shape, a pad value or a batch axis, with its message."""
import asyncio
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import vekra_numpy as vn
from conftest import assert_matches_oracle, raises_exact, skip_under_asan, save_graph as save
from ort_oracle import run_models

F, I64 = TensorProto.FLOAT, TensorProto.INT64
TIMEOUT = 120
PAD = {"input_ids": 0, "attention_mask": 0}
VOCAB, WIDTH = 50, 8




def constant(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype), name)


def write_encoder(folder):
    """input_ids, attention_mask (batch, sequence) -> hidden (batch, sequence, 8): one
    self-attention over embeddings whose padded keys the mask takes out (a -1e9 bias), and
    pooled (batch, 8): the mean of hidden over the tokens the mask keeps."""
    rng = np.random.default_rng(0)
    nodes = [
        helper.make_node("Gather", ["W", "input_ids"], ["E"]),
        helper.make_node("Transpose", ["E"], ["Et"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["E", "Et"], ["S"]),
        helper.make_node("Cast", ["attention_mask"], ["mf"], to=F),
        helper.make_node("Sub", ["mf", "one"], ["m1"]),
        helper.make_node("Mul", ["m1", "big"], ["bias2"]),
        helper.make_node("Unsqueeze", ["bias2", "ax1"], ["bias"]),
        helper.make_node("Add", ["S", "bias"], ["Sb"]),
        helper.make_node("Softmax", ["Sb"], ["P"], axis=-1),
        helper.make_node("MatMul", ["P", "E"], ["hidden"]),
        helper.make_node("Unsqueeze", ["mf", "axm1"], ["m3"]),
        helper.make_node("Mul", ["hidden", "m3"], ["hm"]),
        helper.make_node("ReduceSum", ["hm", "ax1"], ["num"], keepdims=0),
        helper.make_node("ReduceSum", ["m3", "ax1"], ["den"], keepdims=0),
        helper.make_node("Div", ["num", "den"], ["pooled"]),
    ]
    return save(folder, "encoder", nodes,
                [helper.make_tensor_value_info("input_ids", I64, ["batch", "sequence"]),
                 helper.make_tensor_value_info("attention_mask", I64, ["batch", "sequence"])],
                [helper.make_tensor_value_info("hidden", F, ["batch", "sequence", WIDTH]),
                 helper.make_tensor_value_info("pooled", F, ["batch", WIDTH])],
                [constant("W", rng.standard_normal((VOCAB, WIDTH))), constant("big", 1e9), constant("one", 1.0),
                 constant("ax1", [1], np.int64), constant("axm1", [-1], np.int64)])


def write_stream(folder):
    """x (batch, samples), state (2, batch, 4), sr () -> out (batch, 1) = mean(x) * sr and
    next (2, batch, 4) = state + mean(x): the batch on axis 1 of the state, sr shared by a run."""
    nodes = [
        helper.make_node("ReduceMean", ["x", "ax1"], ["m"], keepdims=1),
        helper.make_node("Cast", ["sr"], ["srf"], to=F),
        helper.make_node("Mul", ["m", "srf"], ["out"]),
        helper.make_node("Unsqueeze", ["m", "ax0"], ["m3"]),
        helper.make_node("Add", ["state", "m3"], ["next"]),
    ]
    return save(folder, "stream", nodes,
                [helper.make_tensor_value_info("x", F, ["batch", "samples"]),
                 helper.make_tensor_value_info("state", F, [2, "batch", 4]),
                 helper.make_tensor_value_info("sr", I64, [])],
                [helper.make_tensor_value_info("out", F, ["batch", 1]),
                 helper.make_tensor_value_info("next", F, [2, "batch", 4])],
                [constant("ax1", [1], np.int64), constant("ax0", [0], np.int64)])


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    folder = tmp_path_factory.mktemp("shapes")
    return {
        "encoder": write_encoder(folder),
        "stream": write_stream(folder),
        # the output's batch declared under a symbol of its own
        "renamed": save(folder, "renamed", [helper.make_node("Neg", ["x"], ["y"])],
                        [helper.make_tensor_value_info("x", F, ["N", 3])],
                        [helper.make_tensor_value_info("y", F, ["M", 3])]),
        # no dimension has a name
        "unnamed": save(folder, "unnamed", [helper.make_node("Neg", ["x"], ["y"])],
                        [helper.make_tensor_value_info("x", F, [None, None])],
                        [helper.make_tensor_value_info("y", F, [None, None])]),
    }


def sentence(rng, length):
    return {"input_ids": rng.integers(1, VOCAB, (1, length)), "attention_mask": np.ones((1, length), np.int64)}


# lengths as sentences have them: mostly short, a few long
LENGTHS = [3, 17, 5, 9, 31, 4, 12, 7, 7, 22, 3, 64, 9, 15, 6, 11]


@pytest.fixture(scope="module")
def sentences(made):
    rng = np.random.default_rng(7)
    requests = [sentence(rng, n) for n in LENGTHS]
    requests.append({"input_ids": rng.integers(1, VOCAB, (3, 6)), "attention_mask": np.ones((3, 6), np.int64)})
    return requests, run_models([(made["encoder"], r) for r in requests])


def check(got, expected, padded=False, what=""):
    assert len(got) == len(expected), what
    for o, (g, e) in enumerate(zip(got, expected)):
        assert_matches_oracle(g, e, f"{what}, output {o}", padded=padded)


def all_at_once(b, requests):
    """Half the requests from threads at once, the other half from asyncio tasks meanwhile."""
    results = [None] * len(requests)
    start = threading.Barrier(3)

    def thread(indices):
        start.wait()
        for i in indices:
            results[i] = b.run(requests[i])

    async def tasks(indices):
        got = await asyncio.gather(*(b.run_async(requests[i]) for i in indices))
        for i, g in zip(indices, got):
            results[i] = g

    def loop():
        start.wait()
        asyncio.run(tasks(range(2, len(requests), 3)))

    workers = [threading.Thread(target=thread, args=(range(0, len(requests), 3),)),
               threading.Thread(target=thread, args=(range(1, len(requests), 3),)), threading.Thread(target=loop)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(TIMEOUT)
    return results


@pytest.mark.parametrize("pad", [None, PAD], ids=["own_shape", "padded"])
@pytest.mark.parametrize("how", ["run", "submit", "at_once"])
def test_a_text_encoder_gives_each_sentence_its_own_result(made, sentences, pad, how):
    requests, expected = sentences
    with vn.Batcher(made["encoder"], max_batch=8, workers=2, pad=pad) as b:
        if how == "run":
            got = [b.run(r) for r in requests]
        elif how == "submit":
            futures = [b.submit(r) for r in requests * 3]
            got = [f.result(TIMEOUT) for f in futures]
        else:
            got = all_at_once(b, requests * 3)
        for i, g in enumerate(got):
            check(g, expected[i % len(requests)], padded=pad is not None, what=f"request {i}")
        stats = b.stats()
    assert stats["merges_requests"] and stats["failures"] == 0
    assert (stats["padded_share"] == 0) == (pad is None or how == "run")


def test_padding_merges_different_lengths_within_the_element_budget(made, sentences):
    requests, expected = sentences
    with vn.Batcher(made["encoder"], max_batch=16, pad=PAD, max_tokens=64) as b:
        futures = [b.submit(r) for r in requests[:16]]
        for f, e in zip(futures, expected):
            check(f.result(TIMEOUT), e, padded=True)
        stats = b.stats()
    # the first run is the first request alone; the rest merge, nearest lengths together
    assert stats["runs"] < 16 and 0 < stats["padded_share"] < 0.5


def test_without_padding_only_equal_shapes_merge(made):
    rng = np.random.default_rng(3)
    requests = [sentence(rng, n) for n in (5, 5, 9, 5, 9, 9)]
    expected = run_models([(made["encoder"], r) for r in requests])
    with vn.Batcher(made["encoder"], max_batch=8, max_wait=0.05) as b:
        futures = [b.submit(r) for r in requests]
        for f, e in zip(futures, expected):
            check(f.result(TIMEOUT), e)
        assert b.stats()["padded_share"] == 0 and b.stats()["runs"] >= 2  # 5 and 9 tokens never share a run


def test_a_shared_scalar_and_the_batch_on_axis_1(made):
    rng = np.random.default_rng(5)
    requests = [{"x": rng.uniform(-1, 1, (1, samples)).astype(np.float32),
                 "state": rng.uniform(-1, 1, (2, 1, 4)).astype(np.float32),
                 "sr": np.array(sr, np.int64)}
                for samples, sr in [(16, 8000), (16, 16000), (16, 8000), (32, 8000), (16, 16000), (16, 8000)]]
    requests.append({"x": rng.uniform(-1, 1, (3, 16)).astype(np.float32),
                     "state": rng.uniform(-1, 1, (2, 3, 4)).astype(np.float32), "sr": np.array(8000, np.int64)})
    expected = run_models([(made["stream"], r) for r in requests])
    with vn.Batcher(made["stream"], max_batch=8, workers=2) as b:
        assert b.stats()["merges_requests"]
        for _ in range(3):
            futures = [b.submit(r) for r in requests]
            for f, e in zip(futures, expected):
                check(f.result(TIMEOUT), e)
        got = all_at_once(b, requests * 2)
    for i, g in enumerate(got):
        check(g, expected[i % len(requests)])


@pytest.mark.parametrize("batch_axes", [None, {"y": 0}], ids=["found", "given"])
def test_an_output_whose_batch_has_another_name(made, batch_axes):
    """Found by two runs at load (1 row, then 2), or given."""
    requests = [{"x": np.full((n, 3), n, np.float32)} for n in (1, 3, 2, 1)]
    with vn.Batcher(made["renamed"], max_batch=8, batch_axes=batch_axes) as b:
        assert b.stats()["merges_requests"]
        futures = [b.submit(r) for r in requests]
        for f, r in zip(futures, requests):
            np.testing.assert_array_equal(f.result(TIMEOUT)[0], -r["x"])


def test_dimensions_without_names_run_at_each_requests_shape(made):
    requests = [{"x": np.arange(r * c, dtype=np.float32).reshape(r, c)} for r, c in ((1, 3), (2, 5), (4, 1), (2, 5))]
    with vn.Batcher(made["unnamed"]) as b:
        assert not b.stats()["merges_requests"]
        for r, got in zip(requests, all_at_once(b, requests)):
            np.testing.assert_array_equal(got[0], -r["x"])
    # the same file through load_model, each dimension given with shapes
    m = vn.load_model(made["unnamed"], shapes={"x": (2, 5)})
    vn.inputs(m)[0][...] = requests[1]["x"]
    m.run()
    np.testing.assert_array_equal(vn.outputs(m)[0], -requests[1]["x"])


def ids(n, length=4, mask_length=None):
    return {"input_ids": np.ones((n, length), np.int64),
            "attention_mask": np.ones((n, length if mask_length is None else mask_length), np.int64)}


@pytest.mark.parametrize("request_, exception, message", [
    (ids(1, 9, 10), ValueError, "Batcher.run() input 'attention_mask' has 10 on dimension 1 ('sequence'), but input "
                                "'input_ids' has 9: inputs that share a dimension share its size"),
    ({"input_ids": np.ones((1, 4, 1), np.int64), "attention_mask": np.ones((1, 4), np.int64)}, ValueError,
     "Batcher.run() input 'input_ids' needs shape (n, sequence) with n from 1 to 8 (max_batch), got (1, 4, 1)"),
    ({"input_ids": np.ones((1, 4), np.int32), "attention_mask": np.ones((1, 4), np.int64)}, TypeError,
     "Batcher.run() input 'input_ids' takes int64, not an array of dtype int32 (convert it with .astype())"),
    (ids(9), ValueError, "Batcher.run() input 'input_ids' needs shape (n, sequence) with n from 1 to 8 (max_batch), "
                         "got 9 rows"),
])
def test_a_request_whose_shapes_disagree_is_refused(made, request_, exception, message):
    with vn.Batcher(made["encoder"], max_batch=8, pad=PAD) as b:
        with raises_exact(exception, message):
            b.run(request_)
        assert b.stats()["requests"] == 0


def test_a_shared_input_of_the_wrong_shape_is_refused(made):
    with vn.Batcher(made["stream"]) as b:
        with raises_exact(ValueError, "Batcher.run() input 'sr' needs shape (), got (1,)"):
            b.run({"x": np.ones((1, 4), np.float32), "state": np.ones((2, 1, 4), np.float32),
                   "sr": np.ones(1, np.int64)})


@pytest.mark.parametrize("options, exception, message", [
    ({"pad": {"ids": 0}}, ValueError, "pad names 'ids', which is no input of the model; its inputs are 'input_ids' "
                                      "and 'attention_mask'"),
    ({"pad": {"input_ids": 2.5}}, ValueError, "pad['input_ids'] is 2.5, which int64 cannot hold"),
    ({"pad": {"input_ids": 2 ** 64}}, ValueError, f"pad['input_ids'] is {2 ** 64}, which int64 cannot hold"),
    ({"pad": {"input_ids": "0"}}, TypeError, "pad['input_ids'] must be a number, not str"),
    ({"pad": [0, 0]}, TypeError, "pad must be a mapping from input names to pad values, not list"),
    ({"batch_axes": {"pooled": 2}}, ValueError, "batch axis 2 of output 'pooled' is beyond its 2 dimensions"),
    ({"batch_axes": {"pooled": -1}}, ValueError, "batch_axes['pooled'] must be an axis from 0, not -1"),
    ({"batch_axes": {"z": 0}}, ValueError, "batch_axes names 'z', which is no output of the model; its outputs are "
                                           "'hidden' and 'pooled'"),
    ({"max_tokens": 0}, ValueError, "max_tokens must be a positive int, not 0"),
    ({"max_tokens": 1.5}, TypeError, "max_tokens must be a positive int, not float"),
])
def test_shape_options_are_refused_when_the_batcher_is_made(made, options, exception, message):
    with raises_exact(exception, message):
        vn.Batcher(made["encoder"], **options)


def test_pad_values_of_every_kind_numpy_gives(made):
    for value in (0, np.int64(0), np.int8(3), True, 7.0, np.float32(1)):
        with vn.Batcher(made["encoder"], pad={"input_ids": value, "attention_mask": 0}) as b:
            assert b.stats()["merges_requests"]


@skip_under_asan
def test_buffers_stop_growing_once_shapes_repeat(made):
    code = f"""
        import numpy as np, vekra_numpy as vn
        def rss():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:")) * 1024
        rng = np.random.default_rng(0)
        requests = [{{"input_ids": rng.integers(1, 50, (1 + i % 3, n)), "attention_mask": np.ones((1 + i % 3, n), np.int64)}}
                    for i, n in enumerate([3, 17, 5, 9, 31, 4, 12, 64, 7, 22])]
        b = vn.Batcher({made["encoder"]!r}, max_batch=8, workers=2, pad={{"input_ids": 0, "attention_mask": 0}})
        def round_(count):
            for f in [b.submit(requests[i % 10]) for i in range(count)]:
                f.result()
        round_(2000)
        round_(10000)  # the allocator's arenas of every thread settle
        before = rss()
        round_(10000)
        print((rss() - before) / 2**20, b.stats()["requests"])
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.returncode == 0, done.stderr[-3000:]
    growth, requests = done.stdout.split()
    assert float(growth) < 20 and int(requests) == 22000


# ---- outputs and inputs whose rows a request cannot be cut along, and padding bounds ---------------

@pytest.fixture(scope="module")
def odd(tmp_path_factory):
    folder = tmp_path_factory.mktemp("odd_shapes")
    rng = np.random.default_rng(11)
    return {
        # a token-classification head: [batch, seq, 4] @ [4, 3], flattened to [batch * seq, 3]
        "flattened": save(folder, "flattened", [
            helper.make_node("MatMul", ["x", "W"], ["h"]),
            helper.make_node("Reshape", ["h", "flat"], ["y"]),
        ], [helper.make_tensor_value_info("x", F, ["batch", "seq", 4])],
            [helper.make_tensor_value_info("y", F, ["tokens", 3])],
            [constant("W", rng.standard_normal((4, 3))), constant("flat", [-1, 3], np.int64)]),
        # a graph layer: the adjacency [batch, batch] times the features [batch, 4]
        "adjacency": save(folder, "adjacency", [helper.make_node("MatMul", ["adj", "x"], ["y"])],
                          [helper.make_tensor_value_info("x", F, ["batch", 4]),
                           helper.make_tensor_value_info("adj", F, ["batch", "batch"])],
                          [helper.make_tensor_value_info("y", F, ["batch", 4])]),
        # padded on three dimensions
        "cube": save(folder, "cube", [helper.make_node("Neg", ["x"], ["y"])],
                     [helper.make_tensor_value_info("x", F, ["batch", "a", "b", "c"])],
                     [helper.make_tensor_value_info("y", F, ["batch", "a", "b", "c"])]),
    }


@pytest.mark.parametrize("how", ["run", "at_once"])
def test_an_output_that_flattens_batch_and_sequence_runs_one_request_per_run(odd, how):
    """The load-time probe runs at sizes that tell the batch from the sequence: the output has
    no batch axis, and each request gets the result of a run of it alone."""
    rng = np.random.default_rng(3)
    requests = [{"x": rng.uniform(-1, 1, (n, s, 4)).astype(np.float32)} for n, s in ((1, 5), (2, 1), (3, 7), (1, 1), (2, 4))]
    expected = run_models([(odd["flattened"], r) for r in requests])
    with vn.Batcher(odd["flattened"], max_batch=4) as b:
        assert not b.stats()["merges_requests"]
        got = [b.run(r) for r in requests] if how == "run" else all_at_once(b, requests)
    for i, (g, e) in enumerate(zip(got, expected)):
        assert g[0].shape == (requests[i]["x"].shape[0] * requests[i]["x"].shape[1], 3)
        check(g, e, what=f"request {i}")


def test_an_input_with_the_batch_on_two_axes_runs_each_request_alone(odd):
    rng = np.random.default_rng(4)
    requests = [{"x": rng.uniform(-1, 1, (n, 4)).astype(np.float32), "adj": rng.uniform(0, 1, (n, n)).astype(np.float32)}
                for n in (2, 1, 3, 2)]
    expected = run_models([(odd["adjacency"], r) for r in requests])
    with vn.Batcher(odd["adjacency"], max_batch=4) as b:
        assert not b.stats()["merges_requests"]
        for i, (g, e) in enumerate(zip(all_at_once(b, requests), expected)):
            check(g, e, what=f"request {i}")
        with raises_exact(ValueError, "Batcher.run() input 'adj' needs shape (n, n) with n from 1 to 4 (max_batch), "
                                      "got (2, 3): dimensions 0 and 1 both hold the rows"):
            b.run({"x": np.ones((2, 4), np.float32), "adj": np.ones((2, 3), np.float32)})
        with raises_exact(ValueError, "Batcher.run() input 'adj' has 3 rows, input 'x' 2: every input of a request "
                                      "has the same rows"):
            b.run({"x": np.ones((2, 4), np.float32), "adj": np.ones((3, 3), np.float32)})
        assert b.stats()["requests"] == len(requests)


@pytest.mark.parametrize("model, batch_axes, message", [
    ("encoder", {"pooled": 1}, "batch axis 1 of output 'pooled' disagrees with its declared shape, which carries the "
                               "batch on axis 0"),
    ("renamed", {"y": 1}, "batch axis 1 of output 'y' is fixed at 3 in its declared shape, so it cannot hold the rows"),
    ("encoder", {"hidden": 1}, "batch axis 1 of output 'hidden' disagrees with its declared shape, which carries the "
                               "batch on axis 0"),
])
def test_a_batch_axis_the_declared_shape_contradicts_is_refused(made, model, batch_axes, message):
    with raises_exact(ValueError, message):
        vn.Batcher(made[model], batch_axes=batch_axes)


def test_a_batch_axis_where_the_declared_shape_has_it_is_taken(made, sentences):
    requests, expected = sentences
    with vn.Batcher(made["encoder"], max_batch=8, pad=PAD, batch_axes={"pooled": 0, "hidden": 0}) as b:
        assert b.stats()["merges_requests"]
        for i, (g, e) in enumerate(zip(all_at_once(b, requests), expected)):
            check(g, e, padded=True, what=f"request {i}")


@pytest.mark.parametrize("shapes", [
    [(1, 6000, 1, 1), (1, 1, 6000, 1)],                      # 24 KB each: 860 MB merged
    [(1, 64000, 1, 1), (1, 1, 64000, 1), (1, 1, 1, 64000)],  # 256 KB each: more than memory merged
    [(1, 2 ** 44, 0, 1), (1, 3, 5, 2)],                       # an empty request beside an ordinary one
], ids=["two_dimensions", "three_dimensions", "empty"])
def test_padding_never_makes_a_run_much_larger_than_its_requests(odd, shapes):
    """Requests long on different padded dimensions queue behind a run on a fresh batcher (its
    cost not yet learnt): none is merged into a run more than twice their own size, and each
    gets its own result. In a child interpreter: a run as large as such a merge would take all
    the memory there is."""
    code = f"""
        import numpy as np, vekra_numpy as vn
        shapes = {shapes!r}
        with vn.Batcher({odd["cube"]!r}, max_batch=8, pad={{"x": 0}}) as b:
            first = b.submit(np.ones((1, 400, 100, 50), np.float32))  # in flight while the others queue
            futures = [b.submit(np.full(s, i + 2.0, np.float32)) for i, s in enumerate(shapes)]
            first.result()
            for i, (f, s) in enumerate(zip(futures, shapes)):
                (y,) = f.result()
                assert y.shape == s and (y.size == 0 or np.all(y == -(i + 2.0))), i
            stats = b.stats()
        print(stats["requests"], stats["failures"], stats["padded_share"] <= 0.5)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=TIMEOUT)
    # the requests all answered, none failed, at most half of what the runs held was padding
    assert (done.returncode, done.stdout) == (0, f"{len(shapes) + 1} 0 True\n"), done.stderr[-3000:]
