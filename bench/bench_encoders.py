"""Requests of mixed shapes from many clients: vekra_numpy.Batcher, which pads requests of
different lengths to the longest of a run and cuts the outputs back, against onnxruntime's
InferenceSession running each request at its own shape, side by side in one run.

Models (built here with the onnx package, IR 10, opset 21, seeded weights):
  small    a BERT-style encoder: 2 layers, hidden 64, 4 heads, FFN 128, vocabulary 1000
  minilm   the same at MiniLM's size: 6 layers, hidden 384, 12 heads, FFN 1536, vocabulary 30522
           both: inputs input_ids, attention_mask (int64, dims "batch", "sequence"); outputs
           last_hidden_state (batch, sequence, hidden) and pooled (batch, hidden), the mean of
           last_hidden_state over the tokens the mask keeps. Word and position embeddings,
           post-norm layers (LayerNormalization, Gelu), attention masked by adding
           (mask - 1) * 1e9 to the scores before Softmax, so that padded keys take no weight.
  conv     fully convolutional: 4 Conv 3x3 (padding 1) + Relu layers, 3 -> 16 -> 32 -> 32 -> 8
           channels, image (batch, 3, height, width) -> features (batch, 8, height, width)

Requests: one sentence each, lengths log-normal (median 16 tokens, sigma 0.7) clipped to
3..128, token ids uniform, from a seeded pool of 256; for conv one image each, of 32x32, 48x64 or
64x64 pixels drawn uniformly.

Clients C in {1, 4, 16, 64}, as threads and as asyncio tasks on one event loop, each sends
requests in a closed loop (the next as soon as the last is answered) for a fixed time after a
warm-up. Engines, each configuration in a fresh child process (so RSS is its own), the order
alternating from cell to cell:
  onnxruntime  one InferenceSession (intra_op_num_threads 1) shared by every client, each
               request at its own length; threads: session.run; asyncio: loop.run_in_executor
               (the default executor) over session.run
  pad w1, w2   vekra_numpy.Batcher(pad={"input_ids": 0, "attention_mask": 0}, max_tokens=N),
               workers 1 or 2, threads=1; threads: b.run; asyncio: await b.run_async
  128 w2       the Batcher with the sequence pinned to 128 (dims={"sequence": 128}), the
               client padding each request to 128 with 0s and cutting the outputs back: the
               only way before requests could keep their own shapes
  conv         onnxruntime as above; the Batcher without pad (only equal shapes merge), w1, w2
Per configuration: sentences/s, p50/p90/p99 latency, VmRSS after serving, and the Batcher's
mean rows per run (in the measured window) and padded share (of every element of the padded
inputs it ran, since it was made). During the warm-up every answer to one of the first 16
requests of the pool is checked against that request run alone; the engines' answers to one
probe are compared across engines.

onnxruntime's side runs in the interpreter --ort-python names (scripts/bench-venv.sh makes one
with the release vekracore bundles), else in this interpreter.

Run alone: `.venv/bin/python bench/bench_encoders.py [--quick] [--ort-python PY]` (about 10
minutes at the defaults on 2 cores; --quick under 2); it replaces the "Mixed-length requests"
section of bench/results.md and draws bench/encoders.png.
"""
import argparse
import asyncio
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.abspath(__file__)
sys.path.insert(0, HERE)
import serving  # noqa: E402  (the engines, client loop and report, shared with the one-row benchmark)
from serving import best, failed, fmt, pct  # noqa: E402

TITLE = "Mixed-length requests"
KINDS = ("threads", "asyncio")
ENCODERS = {
    "small": {"layers": 2, "hidden": 64, "heads": 4, "ffn": 128, "vocab": 1000},
    "minilm": {"layers": 6, "hidden": 384, "heads": 12, "ffn": 1536, "vocab": 30522},
}
MODELS = ("small", "minilm", "conv")
MAX_LEN, MIN_LEN, MEDIAN, SIGMA = 128, 3, 16, 0.7
IMAGE_SIZES = ((32, 32), (48, 64), (64, 64))
CONV_CHANNELS = (3, 16, 32, 32, 8)
POOL, CHECKED = 256, 16  # requests in a client's pool; of them, checked against their run alone
PAD = {"input_ids": 0, "attention_mask": 0}
# The Batcher's max_tokens (rows x padded length of a merged run) per encoder: the sweep at
# C = 16 (the "max_tokens" table of the results) shows the padded share and throughput of others.
# A small model gains most from long runs; MiniLM's row costs nearly the same alone as in a run
# of 32, so there padding costs more than merging gains.
MAX_TOKENS = {"small": 128, "minilm": 96}
SWEEP = (64, 128, 256, 512, 1024)
TURN = {"small": 100, "minilm": 20}  # sentences per turn of the one-client comparison
IR, OPSET = 10, 21


# ---- the requests (in every interpreter: numpy only) -------------------------------------------

def sentence_lengths(count, seed=11):
    rng = np.random.default_rng(seed)
    lengths = np.rint(rng.lognormal(np.log(MEDIAN), SIGMA, count)).astype(int)
    return np.clip(lengths, MIN_LEN, MAX_LEN).tolist()


def sentences(vocab, count=POOL, seed=11):
    """`count` one-sentence requests: input_ids of uniform ids from 1, attention_mask of ones."""
    rng = np.random.default_rng(seed + 1)
    return [{"input_ids": rng.integers(1, vocab, (1, n), dtype=np.int64),
             "attention_mask": np.ones((1, n), np.int64)} for n in sentence_lengths(count, seed)]


def images(count=POOL, seed=13):
    rng = np.random.default_rng(seed)
    sizes = [IMAGE_SIZES[k] for k in rng.integers(0, len(IMAGE_SIZES), count)]
    return [{"image": rng.uniform(-1, 1, (1, 3, h, w)).astype(np.float32)} for h, w in sizes]


def requests_for(model, count=POOL):
    return images(count) if model == "conv" else sentences(ENCODERS[model]["vocab"], count)


def pad_to(feeds, length):
    """A request right-padded with 0s to `length` tokens."""
    out = {}
    for name, x in feeds.items():
        y = np.zeros((x.shape[0], length), x.dtype)
        y[:, :x.shape[1]] = x
        out[name] = y
    return out


# ---- one configuration, in a child process --------------------------------------------------

class BatcherEngine(serving.BatcherEngine):
    def __init__(self, cell):
        import vekra_numpy

        options = {"max_batch": cell["max_batch"], "max_wait": cell["max_wait"], "workers": cell["workers"],
                   "threads": 1}
        if cell.get("pad"):
            options.update(pad=PAD, max_tokens=cell["max_tokens"])
        self.fixed = cell.get("fixed")
        if self.fixed:
            options["dims"] = {"sequence": self.fixed}
        self.versions = {"python": platform.python_version()}
        self.batcher = b = vekra_numpy.Batcher(cell["path"], **options)
        if self.fixed:
            self.call, self.acall = self._call_fixed, self._acall_fixed
        else:
            self.call, self.acall = b.run, b.run_async

    def _cut(self, outputs, length):
        # last_hidden_state back to the sentence's own tokens; pooled as it is
        return [y[:, :length] if y.ndim == 3 else y for y in outputs]

    def _call_fixed(self, feeds):
        length = feeds["input_ids"].shape[1]
        return self._cut(self.batcher.run(pad_to(feeds, self.fixed)), length)

    async def _acall_fixed(self, feeds):
        length = feeds["input_ids"].shape[1]
        return self._cut(await self.batcher.run_async(pad_to(feeds, self.fixed)), length)


def serve_cell(cell):
    """One configuration serving C clients of one kind; the clients check their answers to the
    first CHECKED requests of the pool during the warm-up."""
    with serving.engine_for(cell, BatcherEngine) as engine:
        feeds = requests_for(cell["model"])
        references = [engine.call(f) for f in feeds[:CHECKED]]  # each request alone
        # the process's CPU time at each stats() call, which the client loop makes at the start
        # and the end of the measured window: the cores the configuration kept busy
        marks, stats_of = [], engine.stats

        def marked_stats():
            t = os.times()
            marks.append((time.perf_counter(), t.user + t.system))
            return stats_of()

        engine.stats = marked_stats
        result = serving.serve_clients(engine, feeds, references, cell)
        cores = (marks[1][1] - marks[0][1]) / (marks[1][0] - marks[0][0]) if len(marks) >= 2 else None
        stats = stats_of()
        result.update({"cores": cores, "padded_share": stats.get("padded_share") if stats else None,
                       "merges": stats.get("merges_requests") if stats else None})
        return result


def turns_main():
    """One side of the one-client comparison: JSON requests on stdin, answers on stdout.
      {"version": true}                                  this interpreter's versions
      {"load": path, "model": m, "engine": "ort"|"batcher", ...}   the engine, as for a cell
      {"time": "run"|"async", "start": j, "count": n}    n requests of the pool one after another
                                                         from j: seconds in all, and each latency"""
    engine, feeds = None, []
    for line in sys.stdin:
        request = json.loads(line)
        if "load" in request:
            cell = dict(request, path=request["load"])
            engine = (BatcherEngine if cell["engine"] == "batcher" else serving.OrtEngine)(cell)
            feeds = requests_for(cell["model"])
            answer = {"ok": True}
        elif "time" in request:
            order = [feeds[(request["start"] + i) % len(feeds)] for i in range(request["count"])]
            latencies = []
            if request["time"] == "run":
                t0 = time.perf_counter()
                for f in order:
                    began = time.perf_counter()
                    engine.call(f)
                    latencies.append(time.perf_counter() - began)
                seconds = time.perf_counter() - t0
            else:
                async def serve():
                    t0 = time.perf_counter()
                    for f in order:
                        began = time.perf_counter()
                        await engine.acall(f)
                        latencies.append(time.perf_counter() - began)
                    return time.perf_counter() - t0

                seconds = asyncio.run(serve())
            answer = {"seconds": seconds, "latencies": latencies}
        else:
            versions = {"python": platform.python_version()}
            try:
                import onnxruntime as ort  # type: ignore[import-untyped]

                versions["onnxruntime"] = ort.__version__
            except ImportError:
                pass
            answer = versions
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


def one_client(args, paths):
    """{(model, kind): {"vekracore": figures, "onnxruntime": figures}}: one client sending the
    pool's sentences one after another to the Batcher (pad w1) and to onnxruntime, each side in a
    child of its own kept for the whole comparison, the two taking turns of the same sentences,
    the side going first alternating; figures over every turn."""
    from json_child import JsonChild

    found = {}
    for model in [m for m in args.models if m in ENCODERS]:
        count = TURN[model]
        sides = {"vekracore": JsonChild([sys.executable, os.path.abspath(__file__), "--side"], "vekracore's side"),
                 "onnxruntime": JsonChild([args.ort_python or sys.executable, os.path.abspath(__file__), "--side"],
                                          "onnxruntime's side")}
        try:
            common = {"load": paths[model], "model": model, "max_batch": args.max_batch, "max_wait": args.max_wait,
                      "max_tokens": args.max_tokens.get(model)}
            sides["vekracore"].ask(dict(common, engine="batcher", workers=1, pad=True))
            sides["onnxruntime"].ask(dict(common, engine="ort"))
            for kind, how in (("threads", "run"), ("asyncio", "async")):
                figures = {side: {"seconds": 0.0, "latencies": []} for side in sides}
                for side in sides:  # warm-up
                    sides[side].ask({"time": how, "start": 0, "count": count})
                for r in range(args.turns):
                    order = list(sides) if r % 2 == 0 else list(sides)[::-1]
                    for side in order:
                        got = sides[side].ask({"time": how, "start": r * count, "count": count})
                        figures[side]["seconds"] += got["seconds"]
                        figures[side]["latencies"] += got["latencies"]
                result = {}
                for side, f in figures.items():
                    result[side] = {"rate": len(f["latencies"]) / f["seconds"], "requests": len(f["latencies"])}
                    result[side].update(serving.percentiles_ms(f["latencies"]))
                found[(model, kind)] = result
                ours, theirs = result["vekracore"], result["onnxruntime"]
                print(f"  one client in turns {model} {kind}: {ours['rate']:.1f} against {theirs['rate']:.1f}/s "
                      f"({ours['rate'] / theirs['rate']:.2f}x), p50 {ours['p50']:.3f} against {theirs['p50']:.3f} ms",
                      file=sys.stderr, flush=True)
        finally:
            for child in sides.values():
                child.child.stdin.close()
                child.child.wait()
    return found


def one_client_lines(args, turns):
    if not turns:
        return []
    lines = ["### One client, in turns", "",
             "One client sending the pool's sentences one after another, `b.run` or `await b.run_async` on the "
             "Batcher (pad w1) against `session.run` or `run_in_executor` on onnxruntime, each side in a child "
             f"of its own for the whole comparison, the two taking {args.turns} turns each of the same sentences "
             "(" + ", ".join(f"{n} per turn on {m}" for m, n in TURN.items()) + "), the side going first "
             "alternating, so that the other work on the machine weighs on both alike. The one-client targets are "
             "judged here; the main tables' C = 1 rows (each side in its own few seconds) show the same with "
             "more noise.", "",
             "| model | C | vekracore sent/s | ort sent/s | ÷ | p50 ms | ort p50 | p50 ÷ | p99 ms | ort p99 | target |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for (model, kind), r in turns.items():
        ours, theirs = r["vekracore"], r["onnxruntime"]
        rate, p50 = ours["rate"] / theirs["rate"], ours["p50"] / theirs["p50"]
        ok = rate >= 0.95 and p50 <= 1.05
        lines.append(f"| {model} | {kind} | {ours['rate']:.1f} | {theirs['rate']:.1f} | {rate:.2f} | "
                     f"{ours['p50']:.3f} | {theirs['p50']:.3f} | {p50:.2f} | {ours['p99']:.3f} | {theirs['p99']:.3f} | "
                     f"{'met' if ok else 'MISSED'} (>= 0.95x sent/s, p50 <= 1.05x) |")
    return lines + [""]


# ---- the models (in the parent, with the onnx package) --------------------------------------

def save(folder, name, graph):
    import onnx
    from onnx import helper

    # checked at the newest IR and opset this onnx package knows (1.15: IR 9, opset 20, where
    # every operator used here is as in opset 21), saved at IR 10 and opset 21
    checked = helper.make_model(graph, opset_imports=[helper.make_opsetid("", min(OPSET, onnx.defs.onnx_opset_version()))],
                                ir_version=min(IR, onnx.IR_VERSION))
    onnx.checker.check_model(checked, full_check=True)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], ir_version=IR)
    path = os.path.join(folder, name + ".onnx")
    onnx.save(model, path)
    return path


def make_encoder(folder, name, layers, hidden, heads, ffn, vocab, seed):
    """A BERT-style encoder; see the module's docstring."""
    from onnx import TensorProto, helper

    rng = np.random.default_rng(seed)
    g = serving.Graph(rng)
    head = hidden // heads

    def i64(hint, values):
        return g.const(hint, np.array(values, np.int64))

    def f32(hint, value):
        return g.const(hint, np.array(value, np.float32))

    def norm(x):
        gamma = g.const("gamma", (1 + 0.1 * rng.standard_normal(hidden)).astype(np.float32))
        return g.op("LayerNormalization", [x, gamma, g.weight("beta", (hidden,), 0.1)], axis=-1, epsilon=1e-12)

    split, join = i64("split", [0, -1, heads, head]), i64("join", [0, -1, hidden])

    def heads_of(x, perm):
        return g.op("Transpose", [g.op("Reshape", [x, split])], perm=perm)

    # embeddings: words, plus positions 0 .. sequence - 1
    words = g.weight("words", (vocab, hidden), 0.5)
    positions = g.weight("positions", (MAX_LEN, hidden), 0.5)
    length = g.op("Slice", [g.op("Shape", ["input_ids"]), i64("one", [1]), i64("two", [2])])
    x = g.op("Add", [g.op("Gather", [words, "input_ids"]),
                     g.op("Slice", [positions, i64("zero", [0]), length, i64("axis0", [0])])])
    x = norm(x)
    # the mask as a bias on the scores: 0 where kept, -1e9 where padded; (batch, 1, 1, sequence)
    mask = g.op("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    bias = g.op("Unsqueeze", [g.op("Mul", [g.op("Sub", [mask, f32("one", 1.0)]), f32("big", 1e9)]),
                              i64("axes12", [1, 2])])
    scale = f32("scale", 1 / np.sqrt(head))
    for _ in range(layers):
        q = heads_of(g.dense(x, hidden, hidden), [0, 2, 1, 3])  # (batch, heads, sequence, head)
        k = heads_of(g.dense(x, hidden, hidden), [0, 2, 3, 1])  # (batch, heads, head, sequence)
        v = heads_of(g.dense(x, hidden, hidden), [0, 2, 1, 3])
        scores = g.op("Add", [g.op("Mul", [g.op("MatMul", [q, k]), scale]), bias])
        context = g.op("Transpose", [g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])], perm=[0, 2, 1, 3])
        x = norm(g.op("Add", [x, g.dense(g.op("Reshape", [context, join]), hidden, hidden)]))
        x = norm(g.op("Add", [x, g.dense(g.op("Gelu", [g.dense(x, hidden, ffn)]), ffn, hidden)]))
    g.op("Identity", [x], ["last_hidden_state"])
    kept = g.op("Unsqueeze", [mask, i64("last", [-1])])  # (batch, sequence, 1)
    axis1 = i64("axis1", [1])
    g.op("Div", [g.op("ReduceSum", [g.op("Mul", [x, kept]), axis1], keepdims=0),
                 g.op("ReduceSum", [kept, axis1], keepdims=0)], ["pooled"])
    i, f = TensorProto.INT64, TensorProto.FLOAT
    graph = helper.make_graph(
        g.nodes, name,
        [helper.make_tensor_value_info("input_ids", i, ["batch", "sequence"]),
         helper.make_tensor_value_info("attention_mask", i, ["batch", "sequence"])],
        [helper.make_tensor_value_info("last_hidden_state", f, ["batch", "sequence", hidden]),
         helper.make_tensor_value_info("pooled", f, ["batch", hidden])], g.inits)
    return save(folder, name, graph)


def make_conv(folder, seed):
    from onnx import TensorProto, helper

    g = serving.Graph(np.random.default_rng(seed))
    x = "image"
    for c_in, c_out in zip(CONV_CHANNELS, CONV_CHANNELS[1:]):
        w = g.weight("w", (c_out, c_in, 3, 3), 1 / np.sqrt(9 * c_in))
        x = g.op("Relu", [g.op("Conv", [x, w, g.weight("b", (c_out,), 0.1)], pads=[1, 1, 1, 1])])
    g.op("Identity", [x], ["features"])
    f = TensorProto.FLOAT
    graph = helper.make_graph(g.nodes, "conv",
                              [helper.make_tensor_value_info("image", f, ["batch", 3, "height", "width"])],
                              [helper.make_tensor_value_info("features", f,
                                                             ["batch", CONV_CHANNELS[-1], "height", "width"])],
                              g.inits)
    return save(folder, "conv", graph)


def build_models(folder, names, seed=2030):
    paths = {}
    for k, name in enumerate(names):
        if name == "conv":
            paths[name] = make_conv(folder, seed + k)
        else:
            paths[name] = make_encoder(folder, name, seed=seed + k, **ENCODERS[name])
    return paths


def check_padding(path, model):
    """onnxruntime (of this interpreter) runs requests alone and merged: for the encoders three
    sentences right-padded to the longest and to 128, whose outputs cut back equal theirs alone;
    for conv three images of one size merged. The largest difference, relative to the outputs'
    largest magnitude."""
    import onnxruntime as ort  # type: ignore[import-untyped]

    options = ort.SessionOptions()
    options.log_severity_level = 3
    session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    if model == "conv":
        rng = np.random.default_rng(5)
        xs = [rng.uniform(-1, 1, (1, 3, 48, 64)).astype(np.float32) for _ in range(3)]
        alone = [session.run(None, {"image": x})[0] for x in xs]
        merged = session.run(None, {"image": np.concatenate(xs)})[0]
        return max(float(np.abs(merged[k] - a[0]).max() / np.abs(a).max()) for k, a in enumerate(alone))
    feeds = [sentences(ENCODERS[model]["vocab"], count=POOL)[j] for j in (0, 1, 2)]
    alone = [session.run(None, f) for f in feeds]
    worst = 0.0
    for length in (max(f["input_ids"].shape[1] for f in feeds), MAX_LEN):
        padded = [pad_to(f, length) for f in feeds]
        merged = session.run(None, {n: np.concatenate([p[n] for p in padded]) for n in PAD})
        for k, (f, a) in enumerate(zip(feeds, alone)):
            n = f["input_ids"].shape[1]
            for got, want in ((merged[0][k, :n], a[0][0]), (merged[1][k], a[1][0])):
                worst = max(worst, float(np.abs(got - want).max() / np.abs(want).max()))
    return worst


# ---- the plan and the run -------------------------------------------------------------------

def configurations(model, quick):
    """(side, label, cell options) of every engine configuration of a model."""
    configs = [("onnxruntime", "ort", {"engine": "ort"})]
    workers = (2,) if quick else (1, 2)
    if model == "conv":
        configs += [("vekracore", f"w{w}", {"engine": "batcher", "workers": w}) for w in workers]
    else:
        configs += [("vekracore", f"pad w{w}", {"engine": "batcher", "workers": w, "pad": True}) for w in workers]
        # on minilm a run of 32 rows padded to 128 takes about a second: a longer warm-up and window,
        # so that the window holds a few rounds of every client's request
        configs.append(("fixed", f"{MAX_LEN} w2", {"engine": "batcher", "workers": 2, "fixed": MAX_LEN,
                                                   "stretch": 3 if model == "minilm" else 1}))
    return configs


def measure(args, paths):
    """{(model, kind, C): {(side, label): figures}}, the order of the configurations alternating
    from cell to cell."""
    pythons = {"vekracore": sys.executable, "fixed": sys.executable, "onnxruntime": args.ort_python or sys.executable}

    def run(model, kind, clients, side, options):
        stretch = options.get("stretch", 1)
        cell = dict(options, model=model, path=paths[model], kind=kind, clients=clients,
                    seconds=args.seconds * stretch, warmup=args.warmup * stretch, max_batch=args.max_batch,
                    max_wait=args.max_wait, max_tokens=args.max_tokens.get(model))
        return serving.run_child(pythons[side], SCRIPT, cell, timeout=args.warmup + args.seconds + 180)

    def describe(r, took):
        rows = (r.get("batches") or {}).get("rows per run")
        return (f"{r['rate']:.1f}/s p50 {fmt(r['p50'], 2)} p99 {fmt(r['p99'], 2)} ms, {r['rss_kib'] / 1024:.0f} MiB"
                + (f", {rows:.1f} rows/run" if rows else "")
                + (f", padded {100 * r['padded_share']:.0f}%" if r.get("padded_share") else "")
                + (f", {r['mismatched']}/{r['checked']} differ" if r.get("mismatched") else "")
                + f" ({took:.0f} s)")

    return serving.measure(args, KINDS, lambda model, kind: configurations(model, args.quick), run,
                           lambda side, label: label, describe)


def sweep(args, paths):
    """{(model, max_tokens): figures} of the Batcher with pad, workers 2, serving C = 16 asyncio
    clients at each max_tokens of SWEEP."""
    found = {}
    for model in [m for m in args.models if m in ENCODERS]:
        for tokens in SWEEP:
            cell = {"engine": "batcher", "workers": 2, "pad": True, "model": model, "path": paths[model],
                    "kind": "asyncio", "clients": 16, "seconds": args.seconds, "warmup": args.warmup,
                    "max_batch": args.max_batch, "max_wait": args.max_wait, "max_tokens": tokens}
            r = found[(model, tokens)] = serving.run_child(sys.executable, SCRIPT, cell,
                                                           timeout=args.warmup + args.seconds + 180)
            if "error" in r:
                print(f"  sweep {model} max_tokens={tokens}: {r['error']}", file=sys.stderr, flush=True)
            else:
                print(f"  sweep {model} max_tokens={tokens}: {r['rate']:.1f}/s p99 {fmt(r['p99'], 2)} ms, "
                      f"{(r.get('batches') or {}).get('rows per run') or 0:.1f} rows/run, "
                      f"padded {pct(r.get('padded_share'))}", file=sys.stderr, flush=True)
    return found


def sweep_lines(args, results, swept):
    if not swept:
        return []
    lines = ["### max_tokens", "",
             "The Batcher with pad, workers 2, at C = 16 asyncio clients, at each max_tokens (÷ over the main "
             "table's `ort` at C = 16 asyncio, measured in its own child earlier in the run):", "",
             "| model | max_tokens | sent/s | ÷ ort | p50 ms | p99 ms | rows/run | padded |", "|---|---|---|---|---|---|---|---|"]
    for (model, tokens), r in swept.items():
        if "error" in r:
            lines.append(f"| {model} | {tokens} | failed | | | | | |")
            continue
        _, theirs = best(results.get((model, "asyncio", 16), {}), "onnxruntime")
        chosen = " (this run's)" if args.max_tokens.get(model) == tokens else ""
        lines.append(f"| {model} | {tokens}{chosen} | {r['rate']:.1f} | "
                     f"{fmt(theirs and r['rate'] / theirs['rate'], 2)} | {fmt(r['p50'], 2)} | {fmt(r['p99'], 2)} | "
                     f"{fmt((r.get('batches') or {}).get('rows per run'))} | {pct(r.get('padded_share'))} |")
    return lines + [""]


def targets(model, clients, ours, theirs, fixed):
    """[(target, met)] of one row: the targets of mixed-length serving that apply to it."""
    if model == "conv":
        return []
    if ours is None or theirs is None:
        return [("a side without figures", False)]
    rate, p99 = ours["rate"] / theirs["rate"], ours["p99"] / theirs["p99"]
    found = []
    if model == "small" and clients >= 16:
        found.append((">= 2x sent/s, p99 <= 0.5x", rate >= 2.0 and p99 <= 0.5))
    if model == "minilm" and clients >= 16:
        found.append((">= 1.0x sent/s", rate >= 1.0))
        found.append((f">= 5x the {MAX_LEN}-padded", fixed is not None and ours["rate"] >= 5 * fixed["rate"]))
    if clients == 16:
        share = ours.get("padded_share")
        found.append(("padded <= 25%", share is not None and share <= 0.25))
    return found


# ---- the report -------------------------------------------------------------------------------

def section(args, results, env, swept, turns):
    ort_v = env["ort"]
    lines = ["", f"## {TITLE}", ""]
    lengths = sentence_lengths(POOL)
    lines += [
        f"Written by `bench/bench_encoders.py`{' --quick' if args.quick else ''} in {env['took'] / 60:.1f} min. "
        f"`uptime` before: `{env['uptime_before']}`; after: `{env['uptime_after']}`. {env['cpu']}, "
        f"{os.cpu_count()} logical cores shared with other work: read the ratios, taken side by side in this run.", "",
        f"One request per sentence (lengths log-normal, median {MEDIAN}, sigma {SIGMA}, clipped to "
        f"{MIN_LEN}..{MAX_LEN}; the pool of {POOL}: mean {np.mean(lengths):.1f}, p90 "
        f"{np.percentile(lengths, 90):.0f}, max {max(lengths)} tokens) or per image (conv: 32x32, 48x64 or "
        f"64x64), from C clients in a closed loop, as threads or asyncio tasks on one event loop, "
        f"{args.seconds:g} s per configuration after a {args.warmup:g} s warm-up ({3 * args.seconds:g} s after "
        f"{3 * args.warmup:g} s for `{MAX_LEN} w2` on minilm, whose runs take up to a second), each configuration in a fresh "
        f"child process (RSS: its VmRSS after serving). Encoders: `small` (2 layers, hidden 64, 4 heads, FFN "
        f"128) and `minilm` (6 layers, hidden 384, 12 heads, FFN 1536, vocabulary 30522), masked attention; "
        f"`conv`: 4 Conv 3x3 + Relu layers.", "",
        f"- `ort`: onnxruntime {ort_v['onnxruntime']} (Python {ort_v['python']}), one `InferenceSession` "
        f"(intra_op_num_threads 1) shared by the clients, each request at its own shape; threads call "
        f"`session.run`, asyncio `loop.run_in_executor` over it.",
        f"- `pad w1`, `pad w2`: `vekra_numpy.Batcher(path, max_batch={args.max_batch}, max_wait={args.max_wait:g}, "
        f"workers=1|2, threads=1, pad={{\"input_ids\": 0, \"attention_mask\": 0}}, max_tokens=N)` with N "
        + ", ".join(f"{n} for {m}" for m, n in args.max_tokens.items() if m in args.models) + " "
        f"(vekracore on Python {env['ours_python']}"
        + (f", ONNX Runtime {env['bundled']} bundled" if env.get("bundled") else "") + "); `b.run`, "
        "`await b.run_async`. For conv `w1`, `w2`: no pad, only equal shapes merge.",
        f"- `{MAX_LEN} w2`: the Batcher with `dims={{\"sequence\": {MAX_LEN}}}`, workers 2, the client padding each "
        f"request to {MAX_LEN} with 0s and cutting the outputs back (the only way before requests kept "
        f"their own shapes).", "",
        f"vekracore's row takes its best `pad` configuration by sentences/s (named beside it), with that "
        f"configuration's latencies, cores (the process's CPU seconds per second over the measured window: "
        f"2 is both cores of the machine; `÷ per core` compares sentences per CPU second), RSS, mean rows per run (in the measured window) and padded share "
        f"(padding among the elements of the padded inputs run, since the Batcher was made); ÷ is it over "
        f"`ort`, `÷{MAX_LEN}` over `{MAX_LEN} w2`. "
        f"Padding checked before timing (onnxruntime {env['checked_with']}, three sentences padded to the longest "
        f"and to {MAX_LEN}, merged, cut back, against each alone): largest difference relative to the output's "
        f"largest magnitude " + ", ".join(f"{m} {v:.1e}" for m, v in env["padding"].items()) + ". "
        + serving.agreement_text(results, "Every configuration answers the same probe as onnxruntime",
                                 lambda side, label: label)
        + " " + serving.check_text(results), ""]
    tally = {True: 0, False: 0}
    for model in args.models:
        unit = "img" if model == "conv" else "sent"
        fixed_cols = model != "conv"
        head = (f"| clients | C | vekracore {unit}/s | ort {unit}/s | ÷ | p50 ms | ort p50 | p50 ÷ | p99 ms | "
                f"ort p99 | p99 ÷ | cores | ort cores | ÷ per core | MiB | ort MiB | rows/run | padded |")
        if fixed_cols:
            head += f" {MAX_LEN} w2 {unit}/s | ÷{MAX_LEN} | {MAX_LEN} w2 p99 | target |"
        else:
            head += " target |"
        lines += [f"### {model}", "", head, "|" + "---|" * (head.count("|") - 1)]
        for kind in KINDS:
            for clients in args.clients:
                cell = results.get((model, kind, clients))
                if cell is None:
                    continue
                (ol, ours), (_, theirs), (_, fixed) = best(cell, "vekracore"), best(cell, "onnxruntime"), best(cell, "fixed")
                found = targets(model, clients, ours, theirs, fixed)
                for _, ok in found:
                    tally[ok] += 1
                verdict = "; ".join(f"{'met' if ok else 'MISSED'} ({what})" for what, ok in found)
                ratio = ours["rate"] / theirs["rate"] if ours and theirs else None
                p50 = ours["p50"] / theirs["p50"] if ours and theirs else None
                p99 = ours["p99"] / theirs["p99"] if ours and theirs else None
                rows = ((ours or {}).get("batches") or {}).get("rows per run")
                row = [kind, str(clients),
                       f"{fmt(ours['rate'])} ({ol})" if ours else failed(cell, "vekracore"),
                       fmt(theirs["rate"]) if theirs else failed(cell, "onnxruntime"),
                       fmt(ratio, 2), fmt(ours and ours["p50"], 2), fmt(theirs and theirs["p50"], 2), fmt(p50, 2),
                       fmt(ours and ours["p99"], 2), fmt(theirs and theirs["p99"], 2), fmt(p99, 2),
                       fmt(ours and ours.get("cores"), 2), fmt(theirs and theirs.get("cores"), 2),
                       fmt(per_core(ours, theirs), 2),
                       fmt(ours and ours["rss_kib"] / 1024, 0), fmt(theirs and theirs["rss_kib"] / 1024, 0),
                       fmt(rows), pct(ours and ours.get("padded_share"))]
                if fixed_cols:
                    row += [fmt(fixed["rate"]) if fixed else failed(cell, "fixed"),
                            fmt(ours["rate"] / fixed["rate"], 1) if ours and fixed else "-",
                            fmt(fixed and fixed["p99"], 0)]
                row.append(verdict)
                lines.append("| " + " | ".join(row) + " |")
        lines.append("")
    one = one_client_lines(args, turns)
    for line in one:
        if "| met (" in line or "| MISSED (" in line:
            tally["| met (" in line] += 1
    lines += one
    lines += [f"Targets: {tally[True]} met, {tally[False]} missed.", ""]
    lines += sweep_lines(args, results, swept)
    lines += [
              "Every configuration: sentences (images)/s (p50/p90/p99 ms; cores busy; RSS; mean rows per run; padded share):", ""]

    def describe(r):
        rows = (r.get("batches") or {}).get("rows per run")
        return (f"{r['rate']:.1f} ({fmt(r['p50'], 2)}/{fmt(r['p90'], 2)}/{fmt(r['p99'], 2)}; "
                f"{fmt(r.get('cores'), 2)} cores; {r['rss_kib'] / 1024:.0f} MiB" + (f"; {rows:.1f} rows" if rows else "")
                + (f"; {pct(r['padded_share'])}" if r.get("padded_share") else "") + ")")

    lines += serving.configuration_table(results, lambda side, label: label, describe)
    lines += serving.failure_lines(results, lambda side, label: label)
    lines.append("")
    return lines


def per_core(ours, theirs):
    """Sentences per CPU second of ours over theirs: what each did with the cores it was given."""
    if not ours or not theirs or not ours.get("cores") or not theirs.get("cores"):
        return None
    return (ours["rate"] / ours["cores"]) / (theirs["rate"] / theirs["cores"])


def draw(args, results, target_path, ort_version):
    def sides(model):
        return (("vekracore", "vekracore (equal shapes merge)" if model == "conv" else "vekracore pad", "tab:blue"),
                ("onnxruntime", f"onnxruntime {ort_version}", "tab:orange"),
                ("fixed", f"vekracore padded to {MAX_LEN}", "tab:gray"))

    fig, axes = serving.rate_figure(args, results, KINDS, sides, 4.5, 4.2)
    for ax, model in zip(axes, args.models):
        ax.set_ylabel("images/s" if model == "conv" else "sentences/s")
    axes[0].legend(fontsize=7)
    serving.save_figure(fig, "Requests of mixed shapes from C clients in a closed loop (best configuration per engine)",
                        target_path)


def uptime():
    try:
        return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    except OSError:
        return "load average: " + ", ".join(f"{x:.2f}" for x in os.getloadavg())


def main(args):
    import onnxruntime as ort  # type: ignore[import-untyped]

    if not serving.has_batcher():
        raise SystemExit("this interpreter's vekra_numpy has no Batcher: build it first")
    started = time.perf_counter()
    env = {"uptime_before": uptime(), "cpu": serving.cpu_name(), "ours_python": platform.python_version(),
           "bundled": serving.bundled_version(), "checked_with": ort.__version__, "padding": {}}
    with tempfile.TemporaryDirectory() as folder:
        paths = build_models(folder, args.models)
        for model, path in paths.items():
            env["padding"][model] = check_padding(path, model)
            if env["padding"][model] > 1e-4:
                raise SystemExit(f"{model}: padded and merged requests differ from their runs alone by "
                                 f"{env['padding'][model]:.1e}")
        results = measure(args, paths)
        swept = sweep(args, paths) if args.sweep else {}
        turns = one_client(args, paths) if args.turns else {}
    env["uptime_after"] = uptime()
    env["took"] = time.perf_counter() - started
    env["ort"] = serving.side_versions(results, "onnxruntime") or {"onnxruntime": "?", "python": "?"}
    return serving.write_report(args.out or HERE, TITLE, section(args, results, env, swept, turns), "results.md",
                                lambda path: draw(args, results, path, env["ort"]["onnxruntime"]), "encoders.png")


SECONDS, WARMUP = (3.0, 1.0), (1.0, 0.5)  # (default, with --quick)


def parse(argv=None):
    ap = serving.arguments(__doc__, MODELS, "configuration", SECONDS, WARMUP,
                           "a smoke run under 2 minutes: C 1 and 16, workers 2 only")
    ap.add_argument("--max-tokens", help="the Batcher's max_tokens (rows x padded length of a run): one int, or "
                                          "per model as small=256,minilm=96 (the default)")
    ap.add_argument("--sweep", action=argparse.BooleanOptionalAction, default=None,
                    help=f"also serve C = 16 asyncio clients at max_tokens {SWEEP} (default: on, off with --quick)")
    ap.add_argument("--out", help="folder for results.md and encoders.png (default bench/)")
    ap.add_argument("--turns", type=int, help="turns per side of the one-client comparison (default 10, --quick 3; "
                                              "0: none)")
    ap.add_argument("--side", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.cell or args.side:
        return args
    args.turns = args.turns if args.turns is not None else (3 if args.quick else 10)
    args.sweep = (not args.quick) if args.sweep is None else args.sweep
    tokens = dict(MAX_TOKENS)
    if args.max_tokens:
        try:
            if "=" in args.max_tokens:
                tokens.update({k: int(v) for k, v in (item.split("=") for item in args.max_tokens.split(","))})
            else:
                tokens = {m: int(args.max_tokens) for m in ENCODERS}
        except ValueError:
            ap.error(f"--max-tokens takes an int or model=int pairs, not {args.max_tokens!r}")
    args.max_tokens = tokens
    return serving.settle_arguments(ap, args, MODELS, SECONDS, WARMUP)


if __name__ == "__main__":
    # a child serving one cell (--cell), a side of the one-client comparison (--side), or the run
    serving.command_line(parse, main, serve_cell, side=turns_main)
