"""Serving one-row requests from many clients: vekra_numpy.Batcher (requests merged into batches)
against onnxruntime's InferenceSession shared by the clients, side by side in one run.

Models (built here with the onnx package, fixed seeded weights, the batch dimension named
"batch" on axis 0 of every input and output): an MLP 256-512-512-10, a 2-layer transformer
encoder (d_model 64, 4 heads, sequence 16), an LSTM (hidden 64, sequence 16) and the light
squeezenet of the onnx package's test data with its batch made dynamic.

Clients C in {1, 4, 16, 64}, as asyncio tasks on one event loop and as threads, each sends
one-row requests in a closed loop (the next as soon as the last is answered) for a fixed time
after a warm-up. Engines, each in a fresh child process per cell (so RSS is its own):
  vekracore    one Batcher per model, workers 1 and 2 with threads=1, and workers 1 with
               ONNX Runtime's default intra-op threads (threads=0)
               threads: b.run(x); asyncio: await b.run_async(x)
  onnxruntime  one InferenceSession shared by all clients, intra_op_num_threads 1 and its default
               threads: session.run(None, x) concurrently, as onnxruntime allows;
               asyncio: loop.run_in_executor (the loop's default executor) over session.run,
               and session.run_async (its own callback API) on the default session
Per cell: requests/s, p50/p90/p99 latency, VmRSS after serving. Every client checks its answers
against its request run alone during the warm-up, and the engines' answers to one probe are
compared across engines. A memory cell: a Batcher with workers=4 over the light resnet50
against one onnxruntime session that has served the same requests, each in its own child.

onnxruntime's side runs in the interpreter --ort-python names (scripts/bench-venv.sh makes one
with the release vekracore bundles), else in this interpreter. --stand-in replaces the Batcher
with StandInBatcher, a plain-Python batcher over onnxruntime kept here to test this harness: its
figures are written apart (--out, by default a temporary folder), never as vekracore's.

Run alone: `.venv/bin/python bench/bench_serve.py [--seconds S] [--quick] [--ort-python PY]`
(about 7 minutes at the defaults on 2 cores; --quick under a minute); it replaces the "Serving"
section of bench/results.md and draws bench/serve.png.
"""
import asyncio
import concurrent.futures
import os
import platform
import queue
import sys
import tempfile
import threading
import time

import numpy as np

import serving
from serving import best, failed, fmt

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.abspath(__file__)
TITLE = "Serving"
KINDS = ("asyncio", "threads")
MODELS = ("mlp", "transformer", "lstm", "squeezenet")
BATCHED_MODELS = ("mlp", "transformer", "lstm")  # where merging requests is expected to pay
SPIN = 1e-4  # seconds the `w1 spin` configuration spins
SEQ, D_MODEL, HEADS, FFN, HIDDEN = 16, 64, 4, 128, 64


# ---- the stand-in batcher (for testing this harness only) -----------------------------------------

class StandInBatcher:
    """The interface of vekra_numpy.Batcher over one onnxruntime InferenceSession, in plain Python:
    `workers` threads each take the queued requests (up to max_batch rows, waiting at most
    max_wait seconds after the first), run them as one batch and split the outputs along axis 0.
    It exists to test this benchmark without the module; it is not vekracore."""

    def __init__(self, model, *, max_batch=32, max_wait=0.001, workers=1, optimization="all", threads=1,
                 dims=None, shapes=None, spin=0.0):  # spin: taken, not used
        import onnxruntime as ort  # type: ignore[import-untyped]

        levels = {"disable": "ORT_DISABLE_ALL", "basic": "ORT_ENABLE_BASIC", "extended": "ORT_ENABLE_EXTENDED",
                  "all": "ORT_ENABLE_ALL"}
        options = ort.SessionOptions()
        options.graph_optimization_level = getattr(ort.GraphOptimizationLevel, levels[optimization])
        options.intra_op_num_threads = threads
        options.log_severity_level = 3
        path = getattr(model, "path", model)
        self.session = ort.InferenceSession(os.fspath(path), options, providers=["CPUExecutionProvider"])
        self.names = [i.name for i in self.session.get_inputs()]
        self.max_batch, self.max_wait = max_batch, max_wait
        self.queue = queue.Queue()
        self.counts = {"requests": 0, "runs": 0, "rows": 0, "failures": 0}
        self.count_lock = threading.Lock()
        self.closed = False
        self.threads = [threading.Thread(target=self._work, daemon=True) for _ in range(workers)]
        for t in self.threads:
            t.start()

    def _arrays(self, inputs):
        if isinstance(inputs, (np.ndarray, np.generic)):
            inputs = [inputs]
        if hasattr(inputs, "keys"):
            missing = [n for n in self.names if n not in inputs]
            if missing or len(inputs) != len(self.names):
                raise ValueError(f"inputs must name {self.names}, not {sorted(inputs)}")
            inputs = [inputs[n] for n in self.names]
        arrays = [np.asarray(x) for x in inputs]
        if len(arrays) != len(self.names):
            raise ValueError(f"{len(self.names)} inputs expected, not {len(arrays)}")
        rows = {x.shape[0] if x.ndim else None for x in arrays}
        if len(rows) != 1 or None in rows:
            raise ValueError("every input needs the same number of rows on axis 0")
        return arrays, rows.pop()

    def submit(self, inputs):
        if self.closed:
            raise RuntimeError("the batcher is closed")
        arrays, rows = self._arrays(inputs)
        future = concurrent.futures.Future()
        self.queue.put((arrays, rows, future))
        return future

    def run(self, inputs):
        return self.submit(inputs).result()

    def run_async(self, inputs):
        return asyncio.wrap_future(self.submit(inputs))

    def _work(self):
        carried = None
        while True:
            first = carried if carried is not None else self.queue.get()
            carried = None
            if first is None:
                self.queue.put(None)  # the next worker stops too
                return
            batch, rows = [first], first[1]
            deadline = time.perf_counter() + self.max_wait
            while rows < self.max_batch:
                try:
                    item = self.queue.get(timeout=max(0.0, deadline - time.perf_counter()))
                except queue.Empty:
                    break
                if item is None or rows + item[1] > self.max_batch:
                    carried = item
                    break
                batch.append(item)
                rows += item[1]
            self._run(batch, rows)

    def _run(self, batch, rows):
        try:
            merged = [np.concatenate([item[0][k] for item in batch]) for k in range(len(self.names))]
            outputs = self.session.run(None, dict(zip(self.names, merged)))
        except Exception as e:  # every request of the batch gets the failure
            with self.count_lock:
                self.counts["failures"] += len(batch)
            for item in batch:
                item[2].set_exception(e)
            return
        with self.count_lock:
            self.counts["requests"] += len(batch)
            self.counts["runs"] += 1
            self.counts["rows"] += rows
        start = 0
        for _, n, future in batch:
            future.set_result([np.array(y[start:start + n]) for y in outputs])
            start += n

    def stats(self):
        with self.count_lock:
            counts = dict(self.counts)
        counts["mean rows per run"] = counts["rows"] / counts["runs"] if counts["runs"] else 0.0
        return counts

    def close(self):
        if not self.closed:
            self.closed = True
            self.queue.put(None)
            for t in self.threads:
                t.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- one cell, in a child process -------------------------------------------------------------

def request_feeds(inputs, count=8, seed=7):
    """`count` distinct one-row requests: dicts of input name to a float32 array of shape (1, ...)."""
    rng = np.random.default_rng(seed)
    return [{name: rng.uniform(-1, 1, shape).astype(np.float32) for name, shape in inputs} for _ in range(count)]


class BatcherEngine(serving.BatcherEngine):
    def __init__(self, cell):
        if cell.get("stand_in"):
            import onnxruntime as ort  # type: ignore[import-untyped]

            factory = StandInBatcher
            self.versions = {"python": platform.python_version(), "onnxruntime": ort.__version__}
        else:
            import vekra_numpy

            if not hasattr(vekra_numpy, "Batcher"):
                raise RuntimeError("this vekra_numpy has no Batcher; --stand-in tests the harness without it")
            factory = vekra_numpy.Batcher
            self.versions = {"python": platform.python_version()}
        self.batcher = factory(cell["path"], max_batch=cell["max_batch"], max_wait=cell["max_wait"],
                               workers=cell["workers"], optimization="all",
                               threads=cell.get("threads", 1), spin=cell.get("spin", 0.0))
        self.call = self.batcher.run
        self.acall = self.batcher.run_async


def serve_cell(cell):
    """One configuration serving C clients of one kind: the figures as a JSON-able dict."""
    with serving.engine_for(cell, BatcherEngine) as engine:
        feeds = request_feeds(cell["inputs"])
        references = [engine.call(f) for f in feeds]  # each request alone
        return serving.serve_clients(engine, feeds, references, cell)


def serve_memory(cell):
    """The memory cell: `clients` threads each send `per_client` one-row requests; RSS after
    loading, after serving, and the peak."""
    with serving.engine_for(cell, BatcherEngine) as engine:
        feeds = request_feeds(cell["inputs"], count=4)
        loaded, _ = serving.rss_kib()
        errors = []

        def client(k):
            try:
                for i in range(cell["per_client"]):
                    engine.call(feeds[(k + i) % len(feeds)])
            except Exception as e:
                errors.append(f"{type(e).__name__}: {e}")

        threads = [threading.Thread(target=client, args=(k,)) for k in range(cell["clients"])]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - t0
        rss, hwm = serving.rss_kib()
        return {"loaded_kib": loaded, "rss_kib": rss, "hwm_kib": hwm, "seconds": elapsed,
                "requests": cell["clients"] * cell["per_client"], "errors": errors[:3],
                "batches": engine.stats(), "versions": engine.versions}


def serve(cell):
    """The cell's figures, in the child: a memory cell, or C clients of one kind."""
    return serve_memory(cell) if cell.get("memory") else serve_cell(cell)


# ---- the models -----------------------------------------------------------------------------

def light_folder():
    import onnx

    return os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "light")


def _save(folder, name, nodes, inputs, outputs, inits):
    import onnx
    from onnx import helper

    graph = helper.make_graph(nodes, name, inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8)
    onnx.checker.check_model(model, full_check=True)
    path = os.path.join(folder, name + ".onnx")
    onnx.save(model, path)
    return path


def make_mlp(folder, rng):
    from onnx import TensorProto, helper

    g = serving.Graph(rng)
    h = "x"
    sizes = (256, 512, 512, 10)
    for k in range(len(sizes) - 1):
        h = g.dense(h, sizes[k], sizes[k + 1])
        if k < len(sizes) - 2:
            h = g.op("Relu", [h])
    g.op("Identity", [h], ["y"])
    f = TensorProto.FLOAT
    return _save(folder, "mlp", g.nodes, [helper.make_tensor_value_info("x", f, ["batch", 256])],
                 [helper.make_tensor_value_info("y", f, ["batch", 10])], g.inits)


def make_transformer(folder, rng, layers=2):
    """A pre-norm encoder: per layer x + attention(LayerNorm(x)), then x + FFN(LayerNorm(x)).
    Attention per head: Q, K, V of (batch, seq, d) reshaped to (batch, seq, heads, d/heads) and
    transposed to (batch, heads, seq, d/heads); softmax(Q K^T / sqrt(d/heads)) V, heads joined
    back, then the output projection."""
    from onnx import TensorProto, helper

    g = serving.Graph(rng)
    head = D_MODEL // HEADS
    split = g.const("split_shape", np.array([0, SEQ, HEADS, head], np.int64))
    join = g.const("join_shape", np.array([0, SEQ, D_MODEL], np.int64))
    scale = g.const("scale", np.array(1 / np.sqrt(head), np.float32))

    def norm(x):
        gamma = g.const("gamma", (1 + 0.1 * rng.standard_normal(D_MODEL)).astype(np.float32))
        beta = g.weight("beta", (D_MODEL,), 0.1)
        return g.op("LayerNormalization", [x, gamma, beta], axis=-1, epsilon=1e-5)

    def heads(x, perm):
        return g.op("Transpose", [g.op("Reshape", [x, split])], perm=perm)

    x = "x"
    for _ in range(layers):
        h = norm(x)
        q = heads(g.dense(h, D_MODEL, D_MODEL), [0, 2, 1, 3])  # (batch, heads, seq, head)
        k = heads(g.dense(h, D_MODEL, D_MODEL), [0, 2, 3, 1])  # (batch, heads, head, seq)
        v = heads(g.dense(h, D_MODEL, D_MODEL), [0, 2, 1, 3])
        weights = g.op("Softmax", [g.op("Mul", [g.op("MatMul", [q, k]), scale])], axis=-1)
        context = g.op("Transpose", [g.op("MatMul", [weights, v])], perm=[0, 2, 1, 3])
        x = g.op("Add", [x, g.dense(g.op("Reshape", [context, join]), D_MODEL, D_MODEL)])
        ffn = g.dense(g.op("Relu", [g.dense(norm(x), D_MODEL, FFN)]), FFN, D_MODEL)
        x = g.op("Add", [x, ffn])
    g.op("Identity", [x], ["y"])
    f = TensorProto.FLOAT
    return _save(folder, "transformer", g.nodes, [helper.make_tensor_value_info("x", f, ["batch", SEQ, D_MODEL])],
                 [helper.make_tensor_value_info("y", f, ["batch", SEQ, D_MODEL])], g.inits)


def make_lstm(folder, rng, features=32):
    """ONNX's LSTM (gates i, o, f, c; sigmoid, tanh, tanh) over x of (batch, seq, features).
    onnxruntime's CPU LSTM takes the sequence-first layout only, so the graph transposes x to
    (seq, batch, features) and its outputs back: y (batch, seq, hidden), h and c (batch, hidden),
    the batch on axis 0 of everything."""
    from onnx import TensorProto, helper

    g = serving.Graph(rng)
    scale = 1 / np.sqrt(HIDDEN)
    w = g.weight("W", (1, 4 * HIDDEN, features), scale)
    r = g.weight("R", (1, 4 * HIDDEN, HIDDEN), scale)
    b = g.weight("B", (1, 8 * HIDDEN), 0.1)
    seq_first = g.op("Transpose", ["x"], perm=[1, 0, 2])
    y, y_h, y_c = g.op("LSTM", [seq_first, w, r, b], 3, hidden_size=HIDDEN)
    axis0, axis1 = g.const("axis0", np.array([0], np.int64)), g.const("axis1", np.array([1], np.int64))
    g.op("Transpose", [g.op("Squeeze", [y, axis1])], ["y"], perm=[1, 0, 2])
    g.op("Squeeze", [y_h, axis0], ["h"])
    g.op("Squeeze", [y_c, axis0], ["c"])
    f = TensorProto.FLOAT
    return _save(folder, "lstm", g.nodes, [helper.make_tensor_value_info("x", f, ["batch", SEQ, features])],
                 [helper.make_tensor_value_info("y", f, ["batch", SEQ, HIDDEN]),
                  helper.make_tensor_value_info("h", f, ["batch", HIDDEN]),
                  helper.make_tensor_value_info("c", f, ["batch", HIDDEN])], g.inits)


def dynamic_batch(source, target):
    """A copy of a light test network with axis 0 of its image input and of its outputs named
    "batch": the first dimension made symbolic, and a Reshape to a fixed (1, n) made (-1, n)."""
    import onnx
    from onnx import numpy_helper

    model = onnx.load(source)
    graph = model.graph
    inits = {i.name: i for i in graph.initializer}
    for value in [i for i in graph.input if i.name not in inits] + list(graph.output):
        value.type.tensor_type.shape.dim[0].dim_param = "batch"
    del graph.value_info[:]
    for node in graph.node:
        if node.op_type == "Reshape" and node.input[1] in inits:
            shape = numpy_helper.to_array(inits[node.input[1]])
            if shape.ndim == 1 and shape.size and shape[0] == 1:
                inits[node.input[1]].CopyFrom(numpy_helper.from_array(np.concatenate([[-1], shape[1:]]).astype(shape.dtype),
                                                                      node.input[1]))
    onnx.checker.check_model(model)
    onnx.save(model, target)
    return target


def model_inputs(path):
    """[(name, shape of one row)] of the inputs that are not initialisers, axis 0 set to 1."""
    import onnx

    model = onnx.load(path, load_external_data=False)
    inits = {i.name for i in model.graph.initializer}
    return [(i.name, [1] + [d.dim_value for d in i.type.tensor_type.shape.dim[1:]])
            for i in model.graph.input if i.name not in inits]


def build_models(folder, names, seed=2024):
    """{name: path} for the models asked for, weights from one seeded generator per model."""
    makers = {"mlp": make_mlp, "transformer": make_transformer, "lstm": make_lstm}
    paths = {}
    for k, name in enumerate(names):
        if name == "squeezenet":
            paths[name] = dynamic_batch(os.path.join(light_folder(), "light_squeezenet.onnx"),
                                        os.path.join(folder, "squeezenet.onnx"))
        else:
            paths[name] = makers[name](folder, np.random.default_rng(seed + k))
    return paths


def check_batches(path, rows=8):
    """onnxruntime (of this interpreter) runs the model at batch 1 and `rows`, and the rows of
    the batch equal the rows run one by one: the batch dimension is truly free."""
    import onnxruntime as ort  # type: ignore[import-untyped]

    options = ort.SessionOptions()
    options.log_severity_level = 3
    session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    feeds = request_feeds(model_inputs(path), count=rows, seed=11)
    alone = [session.run(None, f) for f in feeds]
    merged = session.run(None, {name: np.concatenate([f[name] for f in feeds]) for name in feeds[0]})
    for k, y in enumerate(merged):
        if y.shape[0] != rows or not np.allclose(y, np.concatenate([a[k] for a in alone]),
                                                 rtol=serving.RTOL, atol=serving.ATOL):
            raise AssertionError(f"{os.path.basename(path)}: output {k} of a batch of {rows} differs from its rows")
    return ort.__version__


# ---- the plan and the run -------------------------------------------------------------------

def configurations(kind, quick):
    """(side, label, cell options) of every engine configuration measured for a client kind."""
    configs = [("vekracore", f"w{w}", {"engine": "batcher", "workers": w, "threads": 1})
               for w in ((2,) if quick else (1, 2))]
    if not quick:
        # as onnxruntime's default session: ONNX Runtime's own choice of intra-op threads
        configs.append(("vekracore", "w1 default", {"engine": "batcher", "workers": 1, "threads": 0}))
        # the worker and a waiting run() caller spin before they sleep
        configs.append(("vekracore", "w1 spin", {"engine": "batcher", "workers": 1, "threads": 1, "spin": SPIN}))
    configs.append(("onnxruntime", "1t", {"engine": "ort", "intra": 1, "mode": "run"}))
    if not quick:
        configs.append(("onnxruntime", "default", {"engine": "ort", "intra": 0, "mode": "run"}))
    if kind == "asyncio":
        # onnxruntime's run_async hands runs to the intra-op pool, so the default session only
        configs.append(("onnxruntime", "run_async", {"engine": "ort", "intra": 0, "mode": "run_async"}))
    return configs


def measure(args, paths):
    """{(model, kind, C): {(side, label): figures}}, cells run one after another, the order of the
    sides alternating from cell to cell."""
    pythons = {"vekracore": sys.executable, "onnxruntime": args.ort_python or sys.executable}
    inputs = {model: model_inputs(paths[model]) for model in args.models}

    def run(model, kind, clients, side, options):
        cell = dict(options, path=paths[model], inputs=inputs[model], kind=kind, clients=clients,
                    seconds=args.seconds, warmup=args.warmup, max_batch=args.max_batch,
                    max_wait=args.max_wait, stand_in=args.stand_in)
        return serving.run_child(pythons[side], SCRIPT, cell, timeout=args.warmup + args.seconds + 120)

    def describe(r, _):
        return f"{r['rate']:.1f}/s p50 {r['p50']:.2f} p99 {r['p99']:.2f} ms, {r['rss_kib'] / 1024:.0f} MiB"

    return serving.measure(args, KINDS, lambda model, kind: configurations(kind, args.quick), run,
                           lambda side, label: f"{side} {label}", describe)


def measure_memory(args, folder):
    path = dynamic_batch(os.path.join(light_folder(), "light_resnet50.onnx"), os.path.join(folder, "resnet50.onnx"))
    clients, per_client = (4, 1) if args.quick else (16, 4)
    common = {"memory": True, "path": path, "inputs": model_inputs(path), "clients": clients,
              "per_client": per_client, "max_batch": args.max_batch, "max_wait": args.max_wait,
              "stand_in": args.stand_in}
    timeout = 300
    ours = serving.run_child(sys.executable, SCRIPT, dict(common, engine="batcher", workers=4), timeout)
    theirs = serving.run_child(args.ort_python or sys.executable, SCRIPT,
                               dict(common, engine="ort", intra=1, mode="run"), timeout)
    return {"vekracore": ours, "onnxruntime": theirs, "clients": clients, "per_client": per_client}


def target(model, clients, ours, theirs):
    """(what the row must meet, met or not), or (None, None) where no target applies."""
    if ours is None or theirs is None:
        return "a side without figures", False
    rate = ours["rate"] / theirs["rate"]
    if model in BATCHED_MODELS and clients >= 16:
        return ">= 3x req/s, p99 <= 0.5x", rate >= 3.0 and ours["p99"] <= 0.5 * theirs["p99"]
    if model not in BATCHED_MODELS or clients == 1:
        return ">= 0.95x req/s, p50 <= 1.1x", rate >= 0.95 and ours["p50"] <= 1.1 * theirs["p50"]
    return None, None


# ---- the report -------------------------------------------------------------------------------

def section(args, results, memory, env):
    ours_name = "stand-in" if args.stand_in else "vekracore"
    ort_v = env["ort"]
    lines = ["", f"## {TITLE}", ""]
    if args.stand_in:
        lines += ["**A test of the harness: the `stand-in` columns are StandInBatcher, a plain-Python batcher over "
                  f"onnxruntime {env['stand_in_ort']} inside bench_serve.py, not vekracore.**", ""]
    lines += [
        f"One-row requests from C clients in a closed loop (each sends the next as soon as the last is answered), "
        f"as asyncio tasks on one event loop or as threads, for {args.seconds:g} s per cell after a "
        f"{args.warmup:g} s warm-up, each configuration in a fresh child process (RSS: its VmRSS after serving). "
        f"{ours_name}: one `vekra_numpy.Batcher` per model (max_batch {args.max_batch}, max_wait "
        f"{args.max_wait:g} s), workers 1 and 2 with threads=1 (`w1`, `w2`), and workers 1 with ONNX Runtime's "
        f"default intra-op threads (`w1 default`, threads=0), and workers 1 whose worker and waiting `run` "
        f"callers spin {SPIN * 1e6:g} µs before they sleep (`w1 spin`, spin={SPIN:g}); clients call `b.run` or "
        f"`await b.run_async`. onnxruntime {ort_v['onnxruntime']} (Python {ort_v['python']}): one "
        f"InferenceSession shared by every client, intra-op threads 1 (`1t`) or its default (`default`), "
        f"`session.run` from the threads; for asyncio, `loop.run_in_executor` (the default executor) over it, "
        f"and its own `session.run_async` on the default session (`run_async`). Each row takes each side's best "
        f"configuration by requests/s (named beside it) and that configuration's latencies; ÷ is "
        f"{ours_name} over onnxruntime.", "",
        f"{ours_name} runs on Python {env['ours_python']}"
        + (f" with the ONNX Runtime {env['bundled']} it bundles" if env.get("bundled") else "")
        + f"; {env['cpu']}, {os.cpu_count()} logical cores, shared with other work (load average "
        f"{env['load_before']:.1f} before, {env['load_after']:.1f} after). Every model's batch of 8 equals its "
        f"rows run alone (onnxruntime {env['checked_with']}). "
        + serving.agreement_text(results, "Every configuration answers the same probe request as onnxruntime does",
                                 lambda side, label: f"{side} {label}")
        + " " + serving.check_text(results), ""]
    met = {True: 0, False: 0}
    for model in args.models:
        lines += [f"### {model}", "",
                  f"| clients | C | {ours_name}/s | ort/s | ÷ | {ours_name} p50 ms | ort p50 ms | {ours_name} p99 ms "
                  f"| ort p99 ms | p99 ÷ | {ours_name} MiB | ort MiB | target |",
                  "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
        for kind in KINDS:
            for clients in args.clients:
                cell = results.get((model, kind, clients))
                if cell is None:
                    continue
                (ol, ours), (tl, theirs) = best(cell, "vekracore"), best(cell, "onnxruntime")
                what, ok = target(model, clients, ours, theirs)
                if what is not None:
                    met[ok] += 1
                verdict = "" if what is None else f"{'met' if ok else 'missed'} ({what})"
                ratio = ours["rate"] / theirs["rate"] if ours and theirs else None
                p99 = ours["p99"] / theirs["p99"] if ours and theirs else None
                lines.append("| " + " | ".join([
                    kind, str(clients),
                    f"{fmt(ours and ours['rate'])} ({ol})" if ours else failed(cell, "vekracore"),
                    f"{fmt(theirs and theirs['rate'])} ({tl})" if theirs else failed(cell, "onnxruntime"),
                    fmt(ratio, 2), fmt(ours and ours["p50"], 2), fmt(theirs and theirs["p50"], 2),
                    fmt(ours and ours["p99"], 2), fmt(theirs and theirs["p99"], 2), fmt(p99, 2),
                    fmt(ours and ours["rss_kib"] / 1024, 0), fmt(theirs and theirs["rss_kib"] / 1024, 0),
                    verdict]) + " |")
        lines.append("")
    lines += [f"Targets: {met[True]} rows met, {met[False]} missed.", "", "Every configuration: requests/s "
              f"(p50/p90/p99 ms; RSS; {ours_name}'s mean rows per batch run in the measured window):", ""]

    def describe(r):
        rows = (r.get("batches") or {}).get("rows per run")
        return (f"{r['rate']:.1f} ({fmt(r['p50'], 2)}/{fmt(r['p90'], 2)}/{fmt(r['p99'], 2)}; "
                f"{r['rss_kib'] / 1024:.0f} MiB" + (f"; {rows:.1f} rows" if rows else "") + ")")

    lines += serving.configuration_table(results, lambda s, lb: f"{ours_name if s == 'vekracore' else 'ort'} {lb}",
                                         describe)
    lines += [""] + memory_lines(memory, ours_name)
    lines += serving.failure_lines(results, lambda side, label: f"{side} {label}")
    lines.append("")
    return lines


def memory_lines(memory, ours_name):
    lines = [f"Memory: the light resnet50 (batch made dynamic), {memory['clients']} threads sending "
             f"{memory['per_client']} one-row request(s) each; {ours_name}'s Batcher with workers=4 (threads=1) "
             f"against one onnxruntime session (intra-op threads 1), each in its own child process.", "",
             "| engine | RSS loaded, MiB | RSS after serving, MiB | peak (VmHWM), MiB | serving, s |",
             "|---|---|---|---|---|"]
    for side in ("vekracore", "onnxruntime"):
        r = memory[side]
        name = ours_name if side == "vekracore" else "onnxruntime"
        if "error" in r or r.get("errors"):
            lines.append(f"| {name} | failed: {r.get('error') or r['errors'][0]} | | | |")
        else:
            lines.append(f"| {name} | {r['loaded_kib'] / 1024:.0f} | {r['rss_kib'] / 1024:.0f} | "
                         f"{r['hwm_kib'] / 1024:.0f} | {r['seconds']:.2f} |")
    return lines


def draw(args, results, target_path, ort_version):
    ours_name = "stand-in" if args.stand_in else "vekracore"
    sides = (("vekracore", ours_name, "tab:blue"), ("onnxruntime", f"onnxruntime {ort_version}", "tab:orange"))
    fig, axes = serving.rate_figure(args, results, KINDS, lambda model: sides, 4, 4)
    axes[0].set_ylabel("requests/s (best configuration)")
    axes[0].legend(fontsize=8)
    serving.save_figure(fig, "One-row requests served from C clients in a closed loop"
                        + (" (harness test: stand-in)" if args.stand_in else ""), target_path)


def main(args):
    if not args.stand_in and not serving.has_batcher():
        raise SystemExit("this interpreter's vekra_numpy has no Batcher: build it, or test the harness with --stand-in")

    env = {"load_before": os.getloadavg()[0], "cpu": serving.cpu_name(), "ours_python": platform.python_version(),
           "bundled": None if args.stand_in else serving.bundled_version()}
    with tempfile.TemporaryDirectory() as folder:
        paths = build_models(folder, args.models)
        for path in paths.values():
            env["checked_with"] = check_batches(path)
        results = measure(args, paths)
        print("  memory cell", file=sys.stderr, flush=True)
        memory = measure_memory(args, folder)
    env["load_after"] = os.getloadavg()[0]
    env["ort"] = serving.side_versions(results, "onnxruntime") or {"onnxruntime": "?", "python": "?"}
    env["stand_in_ort"] = (serving.side_versions(results, "vekracore") or {}).get("onnxruntime", "?")
    out = args.out or (os.path.join(tempfile.gettempdir(), "bench-serve-stand-in") if args.stand_in else HERE)
    stem = "serve-stand-in" if args.stand_in else "serve"
    return serving.write_report(out, TITLE, section(args, results, memory, env),
                                "results-stand-in.md" if args.stand_in else "results.md",
                                lambda path: draw(args, results, path, env["ort"]["onnxruntime"]), stem + ".png")


SECONDS, WARMUP = (2.0, 0.2), (0.5, 0.1)  # (default, with --quick)


def parse(argv=None):
    ap = serving.arguments(__doc__, MODELS, "cell", SECONDS, WARMUP,
                           "a smoke run of about a minute: C 1 and 16, fewer configurations")
    ap.add_argument("--stand-in", action="store_true", help="measure StandInBatcher (this harness's test) for the Batcher")
    ap.add_argument("--out", help="folder for the results file and the plot (default bench/; with --stand-in "
                                  "a temporary folder)")
    args = ap.parse_args(argv)
    if args.cell:
        return args
    return serving.settle_arguments(ap, args, MODELS, SECONDS, WARMUP)


if __name__ == "__main__":
    serving.command_line(parse, main, serve)
