"""Batcher on models at the edges of what it serves: a tensor without any declared shape, a
graph of constants without inputs, and a graph whose every output is an input passed straight
through. Each either serves requests with the results a run of that request alone gives, or is
refused when the Batcher is made, as load_model refuses it."""

import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

import vekra_numpy as vn
from conftest import raises_exact, save_graph as save

F = TensorProto.FLOAT




@pytest.fixture(scope="module")
def odd(tmp_path_factory):
    folder = tmp_path_factory.mktemp("odd")
    table = np.arange(6, dtype=np.float32).reshape(2, 3)
    return {
        # x declared without any shape
        "unshaped_input": save(folder, "unshaped_input", [helper.make_node("Neg", ["x"], ["y"])],
                               [helper.make_tensor_value_info("x", F, None)],
                               [helper.make_tensor_value_info("y", F, ["N", 3])]),
        # Squeeze without axes: the output's rank depends on the batch (1 row: (3,), n rows: (n, 3)),
        # so neither the file nor ONNX Runtime gives it a shape
        "unknown_rank": save(folder, "unknown_rank", [helper.make_node("Squeeze", ["x"], ["y"])],
                             [helper.make_tensor_value_info("x", F, ["N", 1, 3])],
                             [helper.make_tensor_value_info("y", F, None)]),
        # constants only
        "no_inputs": save(folder, "no_inputs", [helper.make_node("Identity", ["table"], ["y"])], [],
                          [helper.make_tensor_value_info("y", F, [2, 3])], [numpy_helper.from_array(table, "table")]),
        # every output an input passed straight through, one of them twice
        "identity": save(folder, "identity", [], [helper.make_tensor_value_info("x", F, ["N", 3]),
                                                  helper.make_tensor_value_info("k", TensorProto.INT64, ["N"])],
                         [helper.make_tensor_value_info("k", TensorProto.INT64, ["N"]),
                          helper.make_tensor_value_info("x", F, ["N", 3])]),
    }


def test_an_input_without_a_shape_is_refused_as_load_model_refuses_it(odd):
    message = ("input 0 'x' declares no shape in the model file: give it one there (an empty one for a scalar), as "
               "every tensor is allocated once, at load")
    for make in (vn.load_model, vn.Batcher):
        with raises_exact(ValueError, message):
            make(odd["unshaped_input"])


@pytest.mark.parametrize("rows", [1, 2, 5])
def test_an_output_of_unknown_rank_comes_as_the_run_made_it(odd, rows):
    x = np.random.default_rng(rows).uniform(-1, 1, (rows, 1, 3)).astype(np.float32)
    with vn.Batcher(odd["unknown_rank"], max_batch=8) as b:
        assert not b.stats()["merges_requests"]
        futures = [b.submit(x) for _ in range(3)]
        (y,) = b.run(x)
        np.testing.assert_array_equal(y, np.squeeze(x))
        for f in futures:
            np.testing.assert_array_equal(f.result(60)[0], np.squeeze(x))


def test_a_model_without_inputs_answers_an_empty_request(odd):
    table = np.arange(6, dtype=np.float32).reshape(2, 3)
    with vn.Batcher(odd["no_inputs"]) as b:
        for request in ({}, [], ()):
            (y,) = b.run(request)
            np.testing.assert_array_equal(y, table)
        np.testing.assert_array_equal(b.submit({}).result(60)[0], table)
        with raises_exact(ValueError, "Batcher.run() got 1 arrays, but the model has 0 inputs: none"):
            b.run([table])
        assert b.stats()["failures"] == 0


def test_outputs_passed_straight_through_are_copied(odd):
    with vn.Batcher(odd["identity"], max_batch=8) as b:
        requests = [{"x": np.full((n, 3), n, np.float32), "k": np.arange(n, dtype=np.int64)} for n in (1, 2, 3)]
        futures = [b.submit(r) for r in requests]
        for request, future in zip(requests, futures):
            k, x = future.result(60)
            np.testing.assert_array_equal(k, request["k"])
            np.testing.assert_array_equal(x, request["x"])
        assert b.output_names == ["k", "x"] and b.stats()["failures"] == 0
