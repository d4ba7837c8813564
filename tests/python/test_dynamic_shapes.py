"""vekra_numpy.load_model on models with dynamic dimensions (pinned through `dims` and
`shapes`, or refused with a message that names what to pin) and on models whose weights lie
in an external data file. The models are written here with the onnx package, at the newest IR
version and opset the bundled ONNX Runtime reads."""
import collections.abc
import os
import subprocess
import sys
import types

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import vekracore as vk
import vekra_numpy as vn
from conftest import ORT_VERSION, raises_exact

F = TensorProto.FLOAT
# ONNX Runtime reads IR 10 and opset 21 from 1.18 on; 1.17 stops at IR 9 and opset 20.
IR, OPSET = ((10, 21) if ORT_VERSION >= (1, 18) else (9, 20))
RNG = np.random.default_rng(7)
W = RNG.standard_normal((4, 3)).astype(np.float32)
B = RNG.standard_normal(3).astype(np.float32)


def save(model, folder, name, **kwargs):
    model = helper.make_model(model, opset_imports=[helper.make_opsetid("", OPSET)], ir_version=IR)
    target = os.path.join(str(folder), name)
    onnx.save_model(model, target, **kwargs)
    return target


def affine_graph(x_shape, y_shape):
    """y = x @ W + b over the last dimension of x."""
    return helper.make_graph(
        [helper.make_node("MatMul", ["x", "W"], ["xw"]), helper.make_node("Add", ["xw", "b"], ["y"])],
        "affine", [helper.make_tensor_value_info("x", F, x_shape)], [helper.make_tensor_value_info("y", F, y_shape)],
        initializer=[numpy_helper.from_array(W, "W"), numpy_helper.from_array(B, "b")])


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("dynamic")
    made = {
        # a named dynamic batch, as exporters write it
        "batch": save(affine_graph(["batch", 4], ["batch", 3]), folder, "batch.onnx"),
        # a dynamic dimension without a name
        "unnamed": save(affine_graph([None, 4], [None, 3]), folder, "unnamed.onnx"),
        # batch and sequence length; the outputs' sizes derive from them (2 * seq, and none)
        "sequence": save(helper.make_graph(
            [helper.make_node("Concat", ["x", "x"], ["twice"], axis=1),
             helper.make_node("ReduceSum", ["x", "axes"], ["total"], keepdims=0)],
            "sequence", [helper.make_tensor_value_info("x", F, ["batch", "seq", 2])],
            [helper.make_tensor_value_info("twice", F, ["batch", "seq2", 2]),
             helper.make_tensor_value_info("total", F, None)],
            initializer=[numpy_helper.from_array(np.array([1], np.int64), "axes")]), folder, "sequence.onnx"),
        # two inputs sharing the batch name
        "shared": save(helper.make_graph(
            [helper.make_node("Add", ["a", "c"], ["s"])], "shared",
            [helper.make_tensor_value_info("a", F, ["n", 3]), helper.make_tensor_value_info("c", F, ["n", 3])],
            [helper.make_tensor_value_info("s", F, ["n", 3])]), folder, "shared.onnx"),
        # an output whose size depends on the input values
        "nonzero": save(helper.make_graph(
            [helper.make_node("NonZero", ["x"], ["y"])], "nonzero",
            [helper.make_tensor_value_info("x", F, [4])], [helper.make_tensor_value_info("y", TensorProto.INT64, None)]),
            folder, "nonzero.onnx"),
    }
    return made


def run_affine(m, x):
    vn.inputs(m)[0][...] = x
    m.run()
    return vn.outputs(m)[0].copy()


# ---- pinned through dims and through shapes ------------------------------------------------------


@pytest.mark.parametrize("pinning", [{"dims": {"batch": 5}}, {"shapes": {"x": (5, 4)}}, {"shapes": {"x": [5, 4]}},
                                     {"dims": {"batch": 5}, "shapes": {"x": (5, 4)}},
                                     {"dims": {"batch": np.int64(5)}}, {"shapes": {"x": np.array([5, 4])}}])
@pytest.mark.parametrize("optimization", ["basic", "all"])
def test_a_named_batch_is_pinned(models, pinning, optimization):
    m = vn.load_model(models["batch"], optimization=optimization, **pinning)
    assert vn.inputs(m)[0].shape == (5, 4) and vn.outputs(m)[0].shape == (5, 3)
    x = RNG.standard_normal((5, 4)).astype(np.float32)
    np.testing.assert_allclose(run_affine(m, x), x @ W + B, rtol=1e-6, atol=1e-6)


def test_derived_output_sizes_follow_the_pinned_inputs(models):
    for pinning in ({"dims": {"batch": 2, "seq": 3}}, {"shapes": {"x": (2, 3, 2)}},
                    {"dims": {"seq": 3}, "shapes": {"x": (2, 3, 2)}}):
        m = vn.load_model(models["sequence"], **pinning)
        assert [a.shape for a in vn.outputs(m)] == [(2, 6, 2), (2, 2)]
        x = RNG.standard_normal((2, 3, 2)).astype(np.float32)
        vn.inputs(m)[0][...] = x
        m.run()
        twice, total = vn.outputs(m)
        np.testing.assert_array_equal(twice, np.concatenate([x, x], axis=1))
        np.testing.assert_allclose(total, x.sum(axis=1), rtol=1e-6)


def test_one_name_pins_every_input_that_has_it(models):
    for pinning in ({"dims": {"n": 2}}, {"shapes": {"a": (2, 3)}}, {"shapes": {"a": (2, 3), "c": (2, 3)}}):
        m = vn.load_model(models["shared"], **pinning)
        assert [a.shape for a in vn.inputs(m) + vn.outputs(m)] == [(2, 3)] * 3


def test_a_fixed_input_takes_its_own_shape_only(tmp_path):
    fixed = save(affine_graph([2, 4], [2, 3]), tmp_path, "fixed.onnx")
    for pinning in ({"shapes": {"x": (2, 4)}}, {"dims": {}}, {"shapes": {}}):
        assert vn.inputs(vn.load_model(fixed, **pinning))[0].shape == (2, 4)
    with raises_exact(ValueError, "dims names 'batch', which no input of the model has as a symbolic dimension; "
                                  "its inputs have none"):
        vn.load_model(fixed, dims={"batch": 1})


# ---- still dynamic: what to pin ------------------------------------------------------------------


def test_a_dynamic_input_left_unpinned_is_named(models):
    with raises_exact(ValueError, "input 0 'x' dimension 0 is dynamic ('batch'): pin it with dims={'batch': size} "
                                  "or give the input's whole shape with shapes={'x': (...)}"):
        vn.load_model(models["batch"])
    with raises_exact(ValueError, "input 0 'x' dimension 1 is dynamic ('seq'): pin it with dims={'seq': size} "
                                  "or give the input's whole shape with shapes={'x': (...)}"):
        vn.load_model(models["sequence"], dims={"batch": 1})


def test_an_unnamed_dynamic_dimension_takes_the_inputs_whole_shape(models):
    with raises_exact(ValueError, "input 0 'x' dimension 0 is dynamic without a symbolic name: give the input's "
                                  "whole shape with shapes={'x': (...)}"):
        vn.load_model(models["unnamed"])
    unnamed, named = vn.load_model(models["unnamed"], shapes={"x": (2, 4)}), vn.load_model(models["batch"], dims={"batch": 2})
    assert [a.shape for a in vn.inputs(unnamed) + vn.outputs(unnamed)] == [(2, 4), (2, 3)]
    for m in (unnamed, named):
        vn.inputs(m)[0][...] = np.arange(8, dtype=np.float32).reshape(2, 4)
        m.run()
    np.testing.assert_array_equal(vn.outputs(unnamed)[0], vn.outputs(named)[0])


def if_graph(dim):
    """y = -x when c is False; when c is True, x reshaped to (-1, 3), which no x of 2 rows and
    4 columns allows. Pinning x's rows through the session breaks ONNX Runtime's shape inference of that
    branch, while an unpinned session loads."""
    then_branch = helper.make_graph([helper.make_node("Neg", ["x"], ["yt"])], "then", [],
                                    [helper.make_tensor_value_info("yt", TensorProto.FLOAT, None)])
    else_branch = helper.make_graph([
        helper.make_node("Constant", [], ["s3"], value=numpy_helper.from_array(np.array([-1, 3], np.int64))),
        helper.make_node("Reshape", ["x", "s3"], ["ye"])], "else", [],
        [helper.make_tensor_value_info("ye", TensorProto.FLOAT, None)])
    return helper.make_graph(
        [helper.make_node("Not", ["c"], ["nc"]),
         helper.make_node("If", ["nc"], ["y"], then_branch=then_branch, else_branch=else_branch)], "pinned_if",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [dim, 4]),
         helper.make_tensor_value_info("c", TensorProto.BOOL, [])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [dim, None])])


@pytest.mark.parametrize("dim, pinning", [("N", {"dims": {"N": 2}}), ("N", {"shapes": {"x": (2, 4)}}),
                                          (None, {"shapes": {"x": (2, 4)}})], ids=["dims", "shapes", "unnamed"])
def test_a_model_that_loads_unpinned_loads_pinned(tmp_path, dim, pinning):
    m = vn.load_model(save(if_graph(dim), tmp_path, "if.onnx"), **pinning)
    x, c = vn.inputs(m)
    assert x.shape == (2, 4) and c.shape == () and vn.outputs(m)[0].shape == (2, 4)
    x[...] = np.arange(8, dtype=np.float32).reshape(2, 4)
    m.run()
    np.testing.assert_array_equal(vn.outputs(m)[0], -x)
    c[...] = True  # the branch whose reshape fails
    with pytest.raises(RuntimeError, match="Reshape"):
        m.run()


def streaming_graph():
    """A voice-activity model's outline: input (?, ?), state (2, ?, 8), sr () -> output, stateN.
    At sr 16000 the output is each row's sum (?, 1); at any other rate two samples picked at
    1000 - sr (?, 2), which fails at sr 0 on 576 samples: a run on zero-filled inputs fails, and
    ONNX Runtime cannot size the output from the branches alone."""
    def const(name, value):
        return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(value, np.int64)))

    then_branch = helper.make_graph([const("ax", [1]), helper.make_node("ReduceSum", ["input", "ax"], ["ot"], keepdims=1)],
                                    "then", [], [helper.make_tensor_value_info("ot", F, None)])
    else_branch = helper.make_graph([
        const("k", 1000), helper.make_node("Sub", ["k", "sr"], ["at"]), const("ax0", [0]),
        helper.make_node("Unsqueeze", ["at", "ax0"], ["at1"]), helper.make_node("Concat", ["at1", "at1"], ["pair"], axis=0),
        helper.make_node("Gather", ["input", "pair"], ["oe"], axis=1)], "else", [],
        [helper.make_tensor_value_info("oe", F, None)])
    return helper.make_graph(
        [const("rate", 16000), helper.make_node("Equal", ["sr", "rate"], ["wide"]),
         helper.make_node("If", ["wide"], ["output"], then_branch=then_branch, else_branch=else_branch),
         helper.make_node("Constant", [], ["one"], value=numpy_helper.from_array(np.float32(1))),
         helper.make_node("Add", ["state", "one"], ["stateN"])], "streaming",
        [helper.make_tensor_value_info("input", F, [None, None]),
         helper.make_tensor_value_info("state", F, [2, None, 8]),
         helper.make_tensor_value_info("sr", TensorProto.INT64, [])],
        [helper.make_tensor_value_info("output", F, [None, None]),
         helper.make_tensor_value_info("stateN", F, [2, None, 8])])


def test_an_output_a_zero_filled_run_cannot_size_is_sized_by_the_first_run(tmp_path):
    """The model loads pinned as a Batcher serves it; its first run sizes the output, which later
    runs write in place; before it, the output is refused with a message."""
    from ort_oracle import run_models

    path = save(streaming_graph(), tmp_path, "streaming.onnx")
    m = vn.load_model(path, shapes={"input": (1, 576), "state": (2, 1, 8)})
    x, state, sr = vn.inputs(m)
    assert (x.shape, state.shape, sr.shape) == ((1, 576), (2, 1, 8), ())
    with raises_exact(RuntimeError, "output 'output' has no size until the model's first run, which sizes it: "
                                    "run() the model, then take its outputs"):
        vn.outputs(m)
    with raises_exact(RuntimeError, "output 0 'output' has no size until the model's first run, which sizes it"):
        m.get(0, [0, 0])
    rng = np.random.default_rng(2)
    feeds = [{"input": rng.uniform(-1, 1, (1, 576)).astype(np.float32),
              "state": rng.uniform(-1, 1, (2, 1, 8)).astype(np.float32), "sr": np.array(16000)} for _ in range(2)]
    expected = run_models([(path, f) for f in feeds])
    arrays = None
    for f, want in zip(feeds, expected):
        x[...], state[...], sr[...] = f["input"], f["state"], f["sr"]
        m.run()
        arrays = arrays or vn.outputs(m)  # taken after the first run, written in place by the second
        assert [a.shape for a in arrays] == [(1, 1), (2, 1, 8)]
        np.testing.assert_allclose(arrays[0], want[0], rtol=1e-5)
        np.testing.assert_array_equal(arrays[1], want[1])
        assert m.get(0, [0, 0]) == arrays[0][0, 0]
    with vn.Batcher(path, shapes={"input": (1, 576), "state": (2, 1, 8)}) as b:
        np.testing.assert_allclose(b.run(feeds[0])[0], expected[0][0], rtol=1e-5)


def test_an_output_sized_by_values_is_refused(models):
    with pytest.raises(ValueError, match=r"^output 0 'y' dimension 1 is dynamic .* once the inputs are pinned: pin the "
                                         r"input dimensions its size derives from with dims= or shapes=; an output "
                                         r"whose size depends on the input values cannot be allocated before a run$"):
        vn.load_model(models["nonzero"])


def test_vekracore_model_keeps_onnxruntimes_failure(models):
    with pytest.raises(RuntimeError, match=r"shape.Size\(\) must"):
        vk.model(models["batch"])


# ---- refused before a session is made ------------------------------------------------------------


@pytest.mark.parametrize("kwargs, message", [
    ({"dims": {"Batch": 1}}, "dims names 'Batch', which no input of the model has as a symbolic dimension; "
                             "its inputs have 'batch'"),
    ({"dims": {"batch": 1, "seq2": 1}}, "dims names 'seq2', which no input of the model has as a symbolic "
                                        "dimension; its inputs have 'batch'"),
    ({"shapes": {"y": (1, 3)}}, "shapes['y'] names no input of the model; its inputs are 'x'"),
    ({"shapes": {"W": (4, 3)}}, "shapes['W'] names no input of the model; its inputs are 'x'"),
    ({"shapes": {"x": (1, 4, 1)}}, "shapes['x'] has 3 sizes, but input 'x' has 2 dimensions"),
    ({"shapes": {"x": (5,)}}, "shapes['x'] has 1 size, but input 'x' has 2 dimensions"),
    ({"shapes": {"x": (5, 3)}}, "shapes['x'][1] is 3, but dimension 1 of input 'x' is fixed at 4"),
    ({"dims": {"batch": 2}, "shapes": {"x": (5, 4)}}, "shapes['x'][0] pins 'batch' to 5, but dims['batch'] pins it to 2"),
])
def test_wrong_values_are_value_errors(models, kwargs, message):
    with raises_exact(ValueError, message):
        vn.load_model(models["batch"], **kwargs)


def test_pinning_needs_optimization(models):
    for pinning in ({"dims": {"batch": 2}}, {"shapes": {"x": (2, 4)}}):
        with raises_exact(ValueError, "dims and shapes need optimization 'basic' or above: ONNX Runtime pins "
                                      "dimensions as a graph optimization, which 'disable' turns off"):
            vn.load_model(models["batch"], optimization="disable", **pinning)


def test_sizes_disagreeing_between_inputs_are_refused(models):
    with raises_exact(ValueError, "shapes['c'][0] pins 'n' to 3, but shapes['a'][0] pins it to 2"):
        vn.load_model(models["shared"], shapes={"a": (2, 3), "c": (3, 3)})
    with raises_exact(ValueError, "dims names 'sequence', which no input of the model has as a symbolic dimension; "
                                  "its inputs have 'batch' and 'seq'"):
        vn.load_model(models["sequence"], dims={"batch": 1, "sequence": 2})


def test_a_missing_file_is_onnxruntimes_error_still(tmp_path):
    missing = str(tmp_path / "missing.onnx")
    with raises_exact(RuntimeError, f"Load model from {missing} failed:Load model {missing} failed. "
                                    "File doesn't exist"):
        vn.load_model(missing, dims={"batch": 1})


# ---- external data --------------------------------------------------------------------------------


@pytest.fixture
def external(tmp_path):
    """The batch model with its weights in model.onnx.data beside model.onnx."""
    folder = tmp_path / "weights here"
    folder.mkdir()
    target = save(affine_graph(["batch", 4], ["batch", 3]), folder, "model.onnx", save_as_external_data=True,
                  all_tensors_to_one_file=True, location="model.onnx.data", size_threshold=0)
    assert os.path.getsize(str(folder / "model.onnx.data")) >= W.nbytes + B.nbytes
    return target


def test_external_data_loads_by_absolute_and_relative_path(external, tmp_path, monkeypatch):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    x = RNG.standard_normal((2, 4)).astype(np.float32)
    for p in (external, os.path.relpath(external), os.path.join("..", "weights here", "model.onnx")):
        for pinning in ({"dims": {"batch": 2}}, {"shapes": {"x": (2, 4)}}):
            np.testing.assert_allclose(run_affine(vn.load_model(p, **pinning), x), x @ W + B, rtol=1e-6, atol=1e-6)


def test_a_missing_external_data_file_is_a_runtime_error(external):
    os.remove(external + ".data")
    with pytest.raises(RuntimeError, match="model.onnx.data"):
        vn.load_model(external, dims={"batch": 2})


@pytest.mark.skipif(ORT_VERSION < (1, 18), reason="the example writes IR 10, which ONNX Runtime reads from 1.18 on")
def test_the_example_runs():
    example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "dynamic_batch.py")
    done = subprocess.run([sys.executable, example], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.rstrip().endswith("matches numpy")


def test_any_mapping_is_read_and_its_failures_come_through(models):
    class Sizes(collections.abc.Mapping):
        def __init__(self, items, broken=False):
            self.items_, self.broken = dict(items), broken

        def __getitem__(self, key):
            if self.broken:
                raise LookupError("no size today")
            return self.items_[key]

        def __iter__(self):
            return iter(self.items_)

        def __len__(self):
            return len(self.items_)

    assert vn.inputs(vn.load_model(models["batch"], dims=Sizes({"batch": 3})))[0].shape == (3, 4)
    assert vn.inputs(vn.load_model(models["batch"], shapes=types.MappingProxyType({"x": (3, 4)})))[0].shape == (3, 4)
    with raises_exact(LookupError, "no size today"):
        vn.load_model(models["batch"], dims=Sizes({"batch": 3}, broken=True))
