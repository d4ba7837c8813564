"""What the serving benchmarks (bench_serve.py: one-row requests, bench_encoders.py: requests of
mixed shapes) share: the engines a client calls, the closed client loop, one configuration per
child process, the models' graph builder, the run's plan, the report's pieces and the plot."""
import argparse
import asyncio
import contextlib
import json
import os
import platform
import subprocess
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS = (1, 4, 16, 64)
# answers compared with the request run alone, and across engines
RTOL, ATOL = 1e-3, 1e-4


# ---- the figures ----------------------------------------------------------------------------

def rss_kib():
    """VmRSS and VmHWM of this process in KiB, from /proc/self/status."""
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0])
    return fields["VmRSS"], fields["VmHWM"]


def close_enough(got, want):
    return len(got) == len(want) and all(
        np.shape(g) == np.shape(w) and np.allclose(g, w, rtol=RTOL, atol=ATOL) for g, w in zip(got, want))


def percentiles_ms(latencies):
    if not latencies:
        return {"p50": None, "p90": None, "p99": None}
    p50, p90, p99 = np.percentile(np.asarray(latencies) * 1e3, [50, 90, 99])
    return {"p50": float(p50), "p90": float(p90), "p99": float(p99)}


def counter_window(before, after):
    if before is None or after is None:
        return None
    window = {k: after[k] - before[k] for k in ("requests", "runs", "rows", "failures")
              if isinstance(after.get(k), (int, float)) and isinstance(before.get(k), (int, float))}
    if window.get("runs"):
        window["rows per run"] = window["rows"] / window["runs"]
    return window


# ---- the engines ------------------------------------------------------------------------------

class Engine:
    """What a client calls: `call(feeds)` (blocking) and `acall(feeds)` (awaitable), both returning
    the outputs as a list of arrays in session order; `stats()` the batcher's counters, or None."""

    versions: dict = {}

    def stats(self):
        return None

    def close(self):
        pass


class BatcherEngine(Engine):
    """An engine over the batcher its subclass makes as `self.batcher`."""

    def stats(self):
        return self.batcher.stats()

    def close(self):
        self.batcher.close()


class OrtEngine(Engine):
    """One onnxruntime InferenceSession shared by every client: cell["intra"] intra-op threads
    (0: onnxruntime's default; 1 when not given); `acall` is loop.run_in_executor over
    session.run, or with cell["mode"] "run_async" the session's own callback API."""

    def __init__(self, cell):
        import onnxruntime as ort  # type: ignore[import-untyped]

        options = ort.SessionOptions()
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        options.intra_op_num_threads = cell.get("intra", 1)
        options.log_severity_level = 3
        self.session = session = ort.InferenceSession(cell["path"], options, providers=["CPUExecutionProvider"])
        self.versions = {"python": platform.python_version(), "onnxruntime": ort.__version__}
        self.call = lambda feeds: session.run(None, feeds)
        self.lock, self.started, self.returned = threading.Lock(), 0, 0
        if cell.get("mode") == "run_async":
            self.acall = self._run_async
        else:
            self.acall = lambda feeds: asyncio.get_running_loop().run_in_executor(None, session.run, None, feeds)

    def _run_async(self, feeds):
        loop = asyncio.get_running_loop()
        future = loop.create_future()

        def settle(outputs, error):
            if future.cancelled():
                return
            if error:
                future.set_exception(RuntimeError(error))
            else:
                future.set_result(outputs)

        def done(outputs, _, error):  # on one of onnxruntime's threads
            loop.call_soon_threadsafe(settle, outputs, error)
            with self.lock:
                self.returned += 1

        with self.lock:
            self.started += 1
        self.session.run_async(None, feeds, done, None)
        return future

    def close(self):
        # the session must outlive every run_async callback, and onnxruntime's work after the
        # callback returns: releasing it sooner crashes the process
        if self.started:
            deadline = time.perf_counter() + 10
            while time.perf_counter() < deadline:
                with self.lock:
                    if self.returned == self.started:
                        break
                time.sleep(0.01)
            time.sleep(0.1)
        del self.session


@contextlib.contextmanager
def engine_for(cell, batcher_engine):
    """The cell's engine, `batcher_engine` where cell["engine"] is "batcher", else OrtEngine;
    closed when the block ends."""
    engine = (batcher_engine if cell["engine"] == "batcher" else OrtEngine)(cell)
    try:
        yield engine
    finally:
        engine.close()


# ---- the client loop --------------------------------------------------------------------------

class Clients:
    """The closed loop shared by threads and asyncio tasks. Every client sends requests from the
    start until t_end; those answered in [t_measure, t_end) are counted, with their latencies
    (the window's throughput, without the tail of requests still in flight at its end); answers
    during the warm-up to the first `len(references)` requests of the pool are checked against
    each request run alone."""

    def __init__(self, engine, feeds, references, clients, warmup, seconds):
        self.engine, self.feeds, self.references = engine, feeds, references
        self.clients, self.warmup, self.seconds = clients, warmup, seconds
        # per client, so that threads never share a counter
        self.latencies = [[] for _ in range(clients)]
        self.checked, self.mismatched = [0] * clients, [0] * clients
        self.errors = []

    def start(self):
        self.t_begin = time.perf_counter()
        self.t_measure = self.t_begin + self.warmup
        self.t_end = self.t_measure + self.seconds

    def answered(self, k, j, began, outputs):
        ended = time.perf_counter()
        if ended < self.t_measure:
            if j < len(self.references):
                self.checked[k] += 1
                self.mismatched[k] += not close_enough(outputs, self.references[j])
        elif ended < self.t_end:
            self.latencies[k].append(ended - began)

    def thread_body(self, k, barrier):
        feeds, n = self.feeds, len(self.feeds)
        j = k % n
        barrier.wait()
        try:
            while True:
                began = time.perf_counter()
                if began >= self.t_end:
                    return
                self.answered(k, j, began, self.engine.call(feeds[j]))
                j = (j + 1) % n
        except Exception as e:
            self.errors.append(f"{type(e).__name__}: {e}")

    async def task_body(self, k):
        feeds, n = self.feeds, len(self.feeds)
        j = k % n
        try:
            while True:
                began = time.perf_counter()
                if began >= self.t_end:
                    return
                self.answered(k, j, began, await self.engine.acall(feeds[j]))
                j = (j + 1) % n
        except Exception as e:
            self.errors.append(f"{type(e).__name__}: {e}")

    def run_threads(self):
        barrier = threading.Barrier(self.clients + 1)
        threads = [threading.Thread(target=self.thread_body, args=(k, barrier)) for k in range(self.clients)]
        for t in threads:
            t.start()
        self.start()
        barrier.wait()
        time.sleep(max(0.0, self.t_measure - time.perf_counter()))
        before = self.engine.stats()
        time.sleep(max(0.0, self.t_end - time.perf_counter()))
        after = self.engine.stats()
        for t in threads:
            t.join()
        return counter_window(before, after)

    def run_asyncio(self):
        async def main():
            self.start()
            tasks = [asyncio.ensure_future(self.task_body(k)) for k in range(self.clients)]
            await asyncio.sleep(max(0.0, self.t_measure - time.perf_counter()))
            before = self.engine.stats()
            await asyncio.sleep(max(0.0, self.t_end - time.perf_counter()))
            after = self.engine.stats()
            await asyncio.gather(*tasks)
            return counter_window(before, after)

        return asyncio.run(main())

    def figures(self):
        latencies = [x for per_client in self.latencies for x in per_client]
        figures = {"requests": len(latencies), "rate": len(latencies) / self.seconds,
                   "checked": sum(self.checked), "mismatched": sum(self.mismatched)}
        figures.update(percentiles_ms(latencies))
        return figures


def serve_clients(engine, feeds, references, cell):
    """cell["clients"] clients of cell["kind"] served by the engine: the figures as a JSON-able
    dict, with the RSS after serving, the batcher's counters over the measured window and the
    answer to the first request (the probe compared across engines)."""
    clients = Clients(engine, feeds, references, cell["clients"], cell["warmup"], cell["seconds"])
    window = clients.run_asyncio() if cell["kind"] == "asyncio" else clients.run_threads()
    rss, hwm = rss_kib()
    result = clients.figures()
    result.update({"rss_kib": rss, "hwm_kib": hwm, "batches": window, "versions": engine.versions,
                   "errors": clients.errors[:3],
                   "probe": [np.asarray(y, dtype=np.float64).ravel().tolist() for y in references[0]]})
    return result


# ---- one configuration per child process ------------------------------------------------------

def child_main(text, serve):
    """In the child: serves the JSON cell `text` with `serve(cell)` and writes its figures, or
    {"error": ...}, as one JSON line on stdout."""
    cell = json.loads(text)
    try:
        result = serve(cell)
    except Exception as e:
        result = {"error": f"{type(e).__name__}: {e}"}
    sys.stdout.write(json.dumps(result, default=str) + "\n")
    sys.stdout.flush()


def run_child(python, script, cell, timeout):
    """Runs one cell in a fresh interpreter (`python script --cell JSON`); its JSON answer, or
    {"error": ...}."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    try:
        done = subprocess.run([python, script, "--cell", json.dumps(cell)], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"no answer within {timeout:.0f} s"}
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        tail = done.stderr.strip().splitlines()[-1:] or [f"exit status {done.returncode}"]
        return {"error": f"the child failed ({done.returncode}): {tail[0]}"}
    return json.loads(lines[-1])


def command_line(parse, main, serve, side=None):
    """A benchmark script's start: a child serving the cell of --cell, a child answering as
    `side()` with --side, else the whole run, `main(args)`, which returns the results file."""
    args = parse()
    if args.cell:
        child_main(args.cell, serve)
    elif side is not None and args.side:
        side()
    else:
        print("wrote", main(args))


# ---- the models -----------------------------------------------------------------------------

class Graph:
    """Nodes and initialisers of one graph under construction, with fresh value names."""

    def __init__(self, rng):
        self.rng, self.nodes, self.inits, self.count = rng, [], [], 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, hint, value):
        from onnx import numpy_helper

        name = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def weight(self, hint, shape, scale):
        return self.const(hint, (self.rng.standard_normal(shape) * scale).astype(np.float32))

    def op(self, op_type, inputs, outputs=1, **attributes):
        from onnx import helper

        names = [self.name(op_type.lower()) for _ in range(outputs)] if isinstance(outputs, int) else outputs
        self.nodes.append(helper.make_node(op_type, inputs, names, **attributes))
        return names[0] if len(names) == 1 else names

    def dense(self, x, n_in, n_out):
        w = self.weight("w", (n_in, n_out), 1 / np.sqrt(n_in))
        b = self.weight("b", (n_out,), 0.1)
        return self.op("Add", [self.op("MatMul", [x, w]), b])


# ---- the run --------------------------------------------------------------------------------

def arguments(doc, models, unit, seconds, warmup, quick):
    """A parser with the options every serving benchmark takes. `unit` is what one measurement
    is called in the help; `seconds` and `warmup` are (default, with --quick); `quick` is what
    --quick does."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    ap.add_argument("--seconds", type=float,
                    help=f"measured time of each {unit} (default {seconds[0]:g}, --quick {seconds[1]:g})")
    ap.add_argument("--warmup", type=float, help=f"time each {unit} serves before it is measured "
                                                 f"(default {warmup[0]:g}, --quick {warmup[1]:g})")
    ap.add_argument("--quick", action="store_true", help=quick)
    ap.add_argument("--ort-python", help="an interpreter with the onnxruntime release vekracore bundles")
    ap.add_argument("--models", help=f"comma-separated, of {','.join(models)}")
    ap.add_argument("--clients", help="comma-separated client counts (default 1,4,16,64; --quick 1,16)")
    ap.add_argument("--max-batch", type=int, default=32)
    ap.add_argument("--max-wait", type=float, default=0.001)
    ap.add_argument("--cell", help=argparse.SUPPRESS)
    return ap


def settle_arguments(ap, args, models, seconds, warmup):
    """The defaults of `arguments` filled in (--quick's where it is given), models and client
    counts parsed and checked."""
    args.seconds = args.seconds if args.seconds is not None else seconds[args.quick]
    args.warmup = args.warmup if args.warmup is not None else warmup[args.quick]
    args.models = args.models.split(",") if args.models else list(models)
    unknown = [m for m in args.models if m not in models]
    if unknown:
        ap.error(f"unknown models {unknown}; choose from {', '.join(models)}")
    args.clients = [int(c) for c in args.clients.split(",")] if args.clients else ([1, 16] if args.quick else list(CLIENTS))
    if any(c < 1 for c in args.clients):
        ap.error("client counts are positive")
    return args


def measure(args, kinds, configurations, run, name, describe):
    """{(model, kind, C): {(side, label): figures}}, cells run one after another, the order of the
    configurations (`configurations(model, kind)`: (side, label, options)) alternating from cell
    to cell. `run(model, kind, C, side, options)` serves one configuration; a line on stderr for
    each, `name(side, label)` and `describe(figures, seconds it took)`."""
    results = {}
    n = 0
    for model in args.models:
        for kind in kinds:
            for clients in args.clients:
                configs = configurations(model, kind)
                if n % 2:
                    configs.reverse()
                n += 1
                cell_results = {}
                for side, label, options in configs:
                    t0 = time.perf_counter()
                    r = cell_results[(side, label)] = run(model, kind, clients, side, options)
                    what = r["error"] if "error" in r else describe(r, time.perf_counter() - t0)
                    print(f"  {model} {kind} C={clients} {name(side, label)}: {what}", file=sys.stderr, flush=True)
                results[(model, kind, clients)] = cell_results
    return results


def has_batcher():
    done = subprocess.run([sys.executable, "-c", "import vekra_numpy; vekra_numpy.Batcher"], capture_output=True)
    return done.returncode == 0


def bundled_version():
    """The ONNX Runtime release vekracore loads, read in a child (this interpreter may load another)."""
    probe = ("import sys; sys.path.insert(0, sys.argv[1]); import vekracore; from conftest import ORT_VERSION; "
             "print('.'.join(map(str, ORT_VERSION)))")
    done = subprocess.run([sys.executable, "-c", probe, os.path.join(HERE, "..", "tests", "python")],
                          capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else None


def cpu_name():
    return next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
                platform.processor())


def side_versions(results, side):
    """The versions the first configuration of `side` with figures reported, or None."""
    return next((r["versions"] for cell in results.values() for (s, _), r in cell.items()
                 if s == side and "versions" in r), None)


def write_report(out, title, lines, results_name, plot, plot_name):
    """Draws the plot, `plot(path)`, and puts the section `lines` headed `## {title}` in the
    results file, both in the folder `out`; the results file's path."""
    import results_section

    os.makedirs(out, exist_ok=True)
    plot(os.path.join(out, plot_name))
    return results_section.splice(title, lines, os.path.join(out, results_name))


# ---- the report -------------------------------------------------------------------------------

def best(cell_results, side):
    """(label, figures) of the side's configuration with the most requests per second, or (None, None)."""
    found = [(label, r) for (s, label), r in cell_results.items() if s == side and "error" not in r and r["requests"]]
    if not found:
        return None, None
    return max(found, key=lambda item: item[1]["rate"])


def agreement(results):
    """The (model, side, label) whose probe answer differs from the first onnxruntime answer of
    its model, and the models compared."""
    differ, compared = [], set()
    for model in dict.fromkeys(key[0] for key in results):
        probes = [(side, label, r["probe"]) for key, cell in results.items() if key[0] == model
                  for (side, label), r in cell.items() if "probe" in r]
        anchor = next((p for s, _, p in probes if s == "onnxruntime"), None)
        if anchor is None:
            continue
        compared.add(model)
        for side, label, probe in probes:
            if not close_enough([np.asarray(y) for y in probe], [np.asarray(y) for y in anchor]):
                differ.append((model, side, label))
    return sorted(set(differ)), sorted(compared)


def agreement_text(results, agreed, name):
    """`agreed` (a sentence ending "(rtol ..., atol ...) on") with the models compared where every
    probe answer agrees, else the configurations, `name(side, label)`, whose answers differ."""
    differ, compared = agreement(results)
    if not compared:
        return ""
    if not differ:
        return f"{agreed} (rtol {RTOL:g}, atol {ATOL:g}) on {', '.join(compared)}."
    return "Answers that differ from onnxruntime's on the probe: " + ", ".join(f"{m} {name(s, lb)}" for m, s, lb in differ) + "."


def check_text(results):
    checked = sum(r.get("checked", 0) for cell in results.values() for r in cell.values())
    mismatched = sum(r.get("mismatched", 0) for cell in results.values() for r in cell.values())
    return f"Of {checked} answers checked during the warm-ups against the request run alone, {mismatched} differed."


def fmt(x, digits=1):
    return "-" if x is None else f"{x:.{digits}f}"


def pct(x):
    return "-" if x is None else f"{100 * x:.0f}%"


def failed(cell, side):
    return "failed" if any(s == side for s, _ in cell) else "-"


def configuration_table(results, heading, describe):
    """The table of every configuration of every cell: a column per (side, label), headed
    `heading(side, label)`, its entries `describe(figures)`."""
    labels = list(dict.fromkeys(key for cell in results.values() for key in cell))
    lines = ["| model | clients | C | " + " | ".join(heading(s, lb) for s, lb in labels) + " |",
             "|" + "---|" * (3 + len(labels))]
    for (model, kind, clients), cell in results.items():
        row = [model, kind, str(clients)]
        for key in labels:
            r = cell.get(key)
            row.append("" if r is None else "failed" if "error" in r else describe(r))
        lines.append("| " + " | ".join(row) + " |")
    return lines


def failure_lines(results, name):
    """A line naming the first failed configurations (`name(side, label)`), or none."""
    errors = sorted({f"{name(side, label)}: {r['error']}" for cell in results.values()
                     for (side, label), r in cell.items() if "error" in r})
    return ["", "Failed configurations: " + "; ".join(errors[:5]) + "."] if errors else []


# ---- the plot ---------------------------------------------------------------------------------

def rate_figure(args, results, kinds, sides, width, height):
    """A panel per model of args.models: the best rate of each side against the client count, a
    line per client kind (solid, then dashed); `sides(model)` is (side, name, colour) of each
    side drawn. The figure and its row of panels."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(args.models), figsize=(width * len(args.models), height), squeeze=False)
    for ax, model in zip(axes[0], args.models):
        for side, name, color in sides(model):
            for kind, style in zip(kinds, ("-", "--")):
                points = [(c, best(results[(model, kind, c)], side)[1]) for c in args.clients
                          if (model, kind, c) in results]
                points = [(c, r["rate"]) for c, r in points if r is not None]
                if points:
                    ax.plot(*zip(*points), style, marker="o", color=color, label=f"{name}, {kind}")
        ax.set_xscale("log")
        ax.set_xticks(args.clients)
        ax.set_xticklabels([str(c) for c in args.clients])
        ax.set_ylim(bottom=0)
        ax.set_xlabel("clients C")
        ax.set_title(model)
        ax.grid(alpha=0.3)
    return fig, axes[0]


def save_figure(fig, title, path):
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
