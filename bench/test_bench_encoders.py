"""Tests of the mixed-length benchmark's harness (bench_encoders.py): the small encoder against a
numpy reference, its padding invariance, the requests, the targets and the report. No timing.
Run: `.venv/bin/python -m pytest -q bench/test_bench_encoders.py` (a few seconds)."""
import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_encoders as be  # noqa: E402

import onnx  # noqa: E402
import onnxruntime as ort  # noqa: E402


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    return be.build_models(str(tmp_path_factory.mktemp("models")), ["small", "conv"])


def float_weights(path):
    from onnx import numpy_helper

    return iter(numpy_helper.to_array(i) for i in onnx.load(path).graph.initializer
                if i.data_type == onnx.TensorProto.FLOAT and i.dims)


def encoder_reference(path, ids, mask, layers, hidden, heads, **_):
    w = float_weights(path)
    words, positions = next(w), next(w)

    def norm(v):
        gamma, beta = next(w), next(w)
        return (v - v.mean(-1, keepdims=True)) / np.sqrt(v.var(-1, keepdims=True) + 1e-12) * gamma + beta

    def dense(v):
        return v @ next(w) + next(w)

    def gelu(v):
        return 0.5 * v * (1 + np.vectorize(math.erf)(v / np.sqrt(2)))

    n, s = ids.shape
    head = hidden // heads
    x = norm(words[ids] + positions[:s])
    bias = ((mask - 1.0) * 1e9)[:, None, None, :]
    for _ in range(layers):
        q, k, v = (dense(x).reshape(n, s, heads, head).transpose(0, 2, 1, 3) for _ in range(3))
        scores = q @ k.transpose(0, 1, 3, 2) / np.sqrt(head) + bias
        p = np.exp(scores - scores.max(-1, keepdims=True))
        p /= p.sum(-1, keepdims=True)
        x = norm(x + dense((p @ v).transpose(0, 2, 1, 3).reshape(n, s, hidden)))
        x = norm(x + dense(gelu(dense(x))))
    kept = mask[:, :, None].astype(np.float64)
    return [x, (x * kept).sum(1) / kept.sum(1)]


def test_the_small_encoder_is_the_encoder_its_docstring_describes(paths):
    session = ort.InferenceSession(paths["small"], providers=["CPUExecutionProvider"])
    feeds = be.sentences(be.ENCODERS["small"]["vocab"], count=3)
    for f in feeds:
        got = session.run(None, f)
        want = encoder_reference(paths["small"], f["input_ids"], f["attention_mask"], **be.ENCODERS["small"])
        for g, e in zip(got, want):
            np.testing.assert_allclose(g, e, rtol=1e-3, atol=1e-4)


def test_padding_changes_nothing_but_rounding(paths):
    assert be.check_padding(paths["small"], "small") < 1e-5
    assert be.check_padding(paths["conv"], "conv") < 1e-5


def test_the_conv_model_keeps_each_image_size(paths):
    session = ort.InferenceSession(paths["conv"], providers=["CPUExecutionProvider"])
    for f in be.images(count=6):
        (y,) = session.run(None, f)
        assert y.shape == (1, be.CONV_CHANNELS[-1]) + f["image"].shape[2:] and (y >= 0).all()


def test_the_requests():
    lengths = be.sentence_lengths(be.POOL)
    assert min(lengths) >= be.MIN_LEN and max(lengths) <= be.MAX_LEN
    assert 14 <= np.median(lengths) <= 18
    assert lengths == be.sentence_lengths(be.POOL)  # seeded
    f = be.sentences(50, count=2)[1]
    padded = be.pad_to(f, 128)
    n = f["input_ids"].shape[1]
    assert padded["input_ids"].shape == (1, 128) and (padded["input_ids"][0, :n] == f["input_ids"][0]).all()
    assert padded["attention_mask"][0].sum() == n and not padded["input_ids"][0, n:].any()
    assert {x["image"].shape[2:] for x in be.images()} == set(be.IMAGE_SIZES)


def figures(rate, p50, p99, share=None):
    return {"rate": rate, "p50": p50, "p90": p99, "p99": p99, "requests": int(rate), "rss_kib": 1024, "padded_share": share,
            "cores": 1.0, "batches": {"rows per run": 4.0}}


def test_the_targets():
    ort_, fixed = figures(100, 1, 10), figures(10, 10, 100)
    assert be.targets("small", 16, figures(200, 1, 5, 0.2), ort_, fixed) == [
        (">= 2x sent/s, p99 <= 0.5x", True), ("padded <= 25%", True)]
    assert be.targets("small", 64, figures(199, 1, 5), ort_, fixed) == [(">= 2x sent/s, p99 <= 0.5x", False)]
    assert be.targets("minilm", 64, figures(100, 1, 50), ort_, fixed) == [
        (">= 1.0x sent/s", True), (">= 5x the 128-padded", True)]
    assert be.targets("minilm", 16, figures(90, 1, 50, 0.3), ort_, figures(20, 1, 1)) == [
        (">= 1.0x sent/s", False), (">= 5x the 128-padded", False), ("padded <= 25%", False)]
    assert be.targets("small", 4, figures(90, 1, 5), ort_, fixed) == []
    assert be.targets("conv", 16, figures(90, 1, 5), ort_, None) == []


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # matplotlib's pyparsing, when it loads
def test_the_report(tmp_path):
    args = be.parse(["--quick", "--models", "small,conv", "--out", str(tmp_path)])
    results = {}
    for model in args.models:
        for kind in be.KINDS:
            for c in args.clients:
                cell = {}
                for side, label, _ in be.configurations(model, args.quick):
                    cell[(side, label)] = dict(figures(100 * c, 1, 2, 0.1 if side == "vekracore" else None),
                                               probe=[1.0, 2.0])
                cell[("onnxruntime", "ort")]["versions"] = {"onnxruntime": "1.31.1", "python": "3.12.1"}
                results[(model, kind, c)] = cell
    swept = {("small", t): figures(100, 1, 2, 0.1) for t in be.SWEEP}
    turns = {("small", "threads"): {"vekracore": figures(100, 1, 2), "onnxruntime": figures(100, 1, 2)}}
    env = {"took": 60, "uptime_before": "load average: 1", "uptime_after": "load average: 2", "cpu": "cpu",
           "ours_python": "3.9", "bundled": "1.31.1", "checked_with": "1.19", "padding": {"small": 1e-7},
           "ort": {"onnxruntime": "1.31.1", "python": "3.12.1"}}
    text = "\n".join(be.section(args, results, env, swept, turns))
    assert "### small" in text and "### conv" in text and "### max_tokens" in text and "### One client" in text
    # at C = 16 (threads, asyncio) the padded share met and 2x missed; the one client met
    assert "Targets: 3 met, 2 missed." in text
    be.draw(args, results, str(tmp_path / "encoders.png"), "1.31.1")
    assert (tmp_path / "encoders.png").stat().st_size > 0
