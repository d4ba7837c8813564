"""The HTTP front against FastAPI, under wrk: one-row requests (KServe v2 REST, JSON and binary
bodies) at 1, 16 and 64 connections, 5 s a cell, on the MLP and the transformer of
bench_serve.py, squeezenet, and the small encoder of bench_encoders.py at mixed lengths.

Engines, each a server process of its own on this machine, wrk beside it:
  front            vekra_numpy.serve: the native front, one Batcher (1 worker, max_batch 32; the
                   encoder padded), 2 I/O threads
  fastapi+ort      FastAPI + uvicorn (uvloop, httptools) + orjson, one onnxruntime
                   InferenceSession (default options) run inline in an async handler
  fastapi+batcher  the same FastAPI app awaiting the same Batcher as the front (run_async)

    python bench/bench_http.py [--models mlp,transformer,squeezenet,small] [--connections 1,16,64]
                               [--bodies json,binary] [--seconds 5] [--engines ...] [--no-write]

wrk comes from Debian's package (apt-get install wrk). The table goes into bench/results.md
("HTTP front") and the plot into bench/http.png. Each engine's answer to the first request is
checked against onnxruntime's before it is measured; wrk's non-2xx count is reported.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
ENGINES = ("front", "fastapi+ort", "fastapi+batcher")
DTYPES = {np.dtype(np.float32): "FP32", np.dtype(np.int64): "INT64"}
TITLE = "HTTP front"


# ---- the models and their requests -----------------------------------------------------------

def build(folder, names):
    import bench_encoders
    import bench_serve

    paths = bench_serve.build_models(folder, [n for n in names if n != "small"])
    if "small" in names:
        paths.update(bench_encoders.build_models(folder, ["small"]))
    return paths


def requests_for(name, path, count=64):
    """One-row requests: {input: array}; the encoder's sentences at mixed lengths."""
    if name == "small":
        import bench_encoders

        return bench_encoders.sentences(bench_encoders.ENCODERS["small"]["vocab"], count)
    import bench_serve

    rng = np.random.default_rng(5)
    return [{n: rng.standard_normal(shape).astype(np.float32) for n, shape in bench_serve.model_inputs(path)}
            for _ in range(count)]


def body(feeds, binary):
    """(bytes, Inference-Header-Content-Length or None) of one request."""
    inputs, tail = [], b""
    for name, a in feeds.items():
        t = {"name": name, "shape": list(a.shape), "datatype": DTYPES[a.dtype]}
        if binary:
            t["parameters"] = {"binary_data_size": a.nbytes}
            tail += a.tobytes()
        else:
            t["data"] = a.ravel().tolist()
        inputs.append(t)
    request = {"inputs": inputs}
    if binary:
        request["parameters"] = {"binary_data_output": True}
    header = json.dumps(request).encode()
    return header + tail, (len(header) if binary else None)


# ---- the servers -------------------------------------------------------------------------------

SERVER = r'''
import asyncio, json, os, sys
import numpy as np
import orjson
mode, name, path, pad = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
# A convolution network's requests run one per run: more rows would only cost memory, and a
# second worker runs a second request on the other core (onnxruntime's session uses both).
MAX_BATCH = 4 if name == "squeezenet" else 32
WORKERS = 2 if name == "squeezenet" else 1
DT = {"FP32": np.float32, "INT64": np.int64}
NAMES = {np.dtype(np.float32): "FP32", np.dtype(np.int64): "INT64"}
if mode == "front":
    import vekra_numpy as vn
    b = vn.Batcher(path, max_batch=MAX_BATCH, workers=WORKERS, pad=pad or None, max_tokens=128 if pad else None)
    s = vn.serve({name: b}, port=0, threads=2)
    print(s.url, flush=True)
    s.wait()
    sys.exit(0)
import uvicorn
from fastapi import FastAPI, Request, Response
app = FastAPI()
if mode == "fastapi+ort":
    import onnxruntime as ort
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    out_names = [o.name for o in session.get_outputs()]
    async def run(feeds):
        return session.run(None, feeds)
else:
    import vekra_numpy as vn
    b = vn.Batcher(path, max_batch=MAX_BATCH, workers=WORKERS, pad=pad or None, max_tokens=128 if pad else None)
    out_names = b.output_names
    async def run(feeds):
        return await b.run_async(feeds)

@app.post("/v2/models/{model}/infer")
async def infer(model: str, request: Request):
    raw = await request.body()
    size = request.headers.get("inference-header-content-length")
    header = orjson.loads(raw[:int(size)] if size else raw)
    feeds, at = {}, int(size) if size else 0
    for t in header["inputs"]:
        dtype = DT[t["datatype"]]
        if "data" in t:
            feeds[t["name"]] = np.asarray(t["data"], dtype).reshape(t["shape"])
        else:
            n = t["parameters"]["binary_data_size"]
            feeds[t["name"]] = np.frombuffer(raw, dtype, n // np.dtype(dtype).itemsize, at).reshape(t["shape"])
            at += n
    outputs = await run(feeds)
    binary = header.get("parameters", {}).get("binary_data_output", False)
    meta, tail = [], b""
    for n, o in zip(out_names, outputs):
        m = {"name": n, "datatype": NAMES[o.dtype], "shape": list(o.shape)}
        if binary:
            m["parameters"] = {"binary_data_size": o.nbytes}
            tail += o.tobytes()
        else:
            m["data"] = o.ravel().tolist()
        meta.append(m)
    head = orjson.dumps({"model_name": model, "model_version": "1", "outputs": meta})
    if binary:
        return Response(head + tail, media_type="application/octet-stream",
                        headers={"Inference-Header-Content-Length": str(len(head))})
    return Response(head, media_type="application/json")

import socket
sock = socket.socket(); sock.bind(("127.0.0.1", 0)); port = sock.getsockname()[1]; sock.close()
print("http://127.0.0.1:%d" % port, flush=True)
uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning", access_log=False, loop="uvloop", http="httptools")
'''


class Server:
    def __init__(self, engine, name, path, pad):
        self.process = subprocess.Popen([sys.executable, "-c", SERVER, engine, name, path, json.dumps(pad)],
                                        stdout=subprocess.PIPE, text=True)
        self.url = self.process.stdout.readline().strip()
        deadline = time.monotonic() + 60
        while True:
            try:
                urllib.request.urlopen(self.url + "/v2/health/ready" if engine == "front" else self.url + "/docs",
                                       timeout=1)
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("%s did not start" % engine)
                time.sleep(0.1)

    def cpu_seconds(self):
        """User and system time of the server process so far (all its threads)."""
        with open("/proc/%d/stat" % self.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def hwm_mib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


def answer(url, name, feeds, binary):
    data, size = body(feeds, binary)
    headers = {"Content-Type": "application/json"}
    if size is not None:
        headers["Inference-Header-Content-Length"] = str(size)
    request = urllib.request.Request(url + "/v2/models/%s/infer" % name, data=data, headers=headers)
    with urllib.request.urlopen(request, timeout=30) as r:
        raw, size = r.read(), r.headers.get("Inference-Header-Content-Length")
    head = json.loads(raw[:int(size)] if size else raw)
    out, at = [], int(size) if size else 0
    for o in head["outputs"]:
        if "data" in o:
            out.append(np.asarray(o["data"], np.float32).reshape(o["shape"]))
        else:
            n = o["parameters"]["binary_data_size"]
            out.append(np.frombuffer(raw, np.float32, n // 4, at).reshape(o["shape"]))
            at += n
    return out


# ---- wrk -----------------------------------------------------------------------------------------

LUA = r'''
local files = {%s}
local sizes = {%s}
local bodies = {}
for i, p in ipairs(files) do local f = io.open(p, "rb"); bodies[i] = f:read("*a"); f:close() end
local n = 0
request = function()
  n = n %% #bodies + 1
  local h = {["Content-Type"] = "application/json"}
  if sizes[n] > 0 then h["Inference-Header-Content-Length"] = tostring(sizes[n]) end
  return wrk.format("POST", "%s", h, bodies[n])
end
'''


def wrk(url, name, bodies, connections, seconds, folder):
    files = []
    for k, (data, _) in enumerate(bodies):
        files.append(os.path.join(folder, "body%d" % k))
        with open(files[-1], "wb") as f:
            f.write(data)
    script = os.path.join(folder, "post.lua")
    with open(script, "w") as f:
        f.write(LUA % (", ".join('"%s"' % p for p in files), ", ".join(str(s or 0) for _, s in bodies),
                       "/v2/models/%s/infer" % name))
    threads = 1 if connections == 1 else 2
    out = subprocess.run(["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency",
                          "--timeout", "10s", "-s", script, url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    p = {}
    for pct in ("50", "99"):
        m = re.search(r"\s%s%%\s+([\d.]+)(us|ms|s)" % pct, out)
        p[pct] = float(m.group(1)) * unit[m.group(2)] if m else None
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p50": p["50"], "p99": p["99"], "non2xx": int(bad.group(1)) if bad else 0,
            "socket_errors": errors.group(1) if errors else ""}


# ---- the run -------------------------------------------------------------------------------------

def ort_answer(path, feeds):
    import onnxruntime as ort

    return ort.InferenceSession(path, providers=["CPUExecutionProvider"]).run(None, feeds)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", default="mlp,transformer,squeezenet,small")
    parser.add_argument("--connections", default="1,16,64")
    parser.add_argument("--bodies", default="json,binary")
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--no-write", action="store_true")
    parser.add_argument("--json", help="also write the raw results here")
    parser.add_argument("--from-json", help="write the table and plot from results --json wrote, without measuring")
    args = parser.parse_args()
    if args.from_json:
        with open(args.from_json) as f:
            saved = json.load(f)
        memory = {tuple(k.split("/", 1)): v for k, v in saved["memory"].items()}
        args.seconds = saved.get("seconds", args.seconds)
        lines = section(saved["results"], memory, args)
        print("\n".join(lines))
        if not args.no_write:
            import results_section

            results_section.splice(TITLE, lines)
            draw(saved["results"], os.path.join(HERE, "http.png"))
        return
    if shutil.which("wrk") is None:
        raise SystemExit("bench_http.py needs wrk: apt-get install wrk")
    names = args.models.split(",")
    connections = [int(c) for c in args.connections.split(",")]
    kinds = args.bodies.split(",")
    engines = args.engines.split(",")
    results, memory = [], {}
    with tempfile.TemporaryDirectory() as folder:
        paths = build(folder, names)
        for name in names:
            pad = {"input_ids": 0, "attention_mask": 0} if name == "small" else {}
            feeds = requests_for(name, paths[name])
            expected = ort_answer(paths[name], feeds[0])
            for engine in engines:
                server = Server(engine, name, paths[name], pad)
                try:
                    for kind in kinds:
                        got = answer(server.url, name, feeds[0], kind == "binary")
                        assert all(np.allclose(g, e, rtol=1e-3, atol=1e-4) for g, e in zip(got, expected)), (engine, name)
                        bodies = [body(f, kind == "binary") for f in feeds]
                        for c in connections:
                            cpu = server.cpu_seconds()
                            r = wrk(server.url, name, bodies, c, args.seconds, folder)
                            r["cpu_us"] = 1e6 * (server.cpu_seconds() - cpu) / max(1.0, r["rps"] * args.seconds)
                            r.update(model=name, engine=engine, body=kind, connections=c)
                            results.append(r)
                            print("%-12s %-16s %-6s %3d conn: %9.0f req/s  p50 %7.2f ms  p99 %7.2f ms  "
                                  "server CPU %6.1f us/req  non-2xx %d %s"
                                  % (name, engine, kind, c, r["rps"], r["p50"] or -1, r["p99"] or -1, r["cpu_us"],
                                     r["non2xx"], r["socket_errors"]), flush=True)
                    memory[(name, engine)] = server.hwm_mib()
                finally:
                    server.close()
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"results": results, "memory": {"%s/%s" % k: v for k, v in memory.items()},
                       "seconds": args.seconds}, f, indent=1)
    lines = section(results, memory, args)
    print("\n".join(lines))
    if not args.no_write:
        import results_section

        results_section.splice(TITLE, lines)
        draw(results, os.path.join(HERE, "http.png"))


def cell(results, model, engine, body, c):
    for r in results:
        if (r["model"], r["engine"], r["body"], r["connections"]) == (model, engine, body, c):
            return r
    return None


# The targets: requests/s over fastapi+ort's by connections for the MLP and the transformer (and
# p99 at most half of theirs at 16 and 64), at least 1.0x for squeezenet; none for the encoder.
TARGETS = {1: 2.0, 16: 8.0, 64: 10.0}


def needed(model, connections):
    if model == "squeezenet":
        return 1.0
    return TARGETS[connections] if model in ("mlp", "transformer") else None


def section(results, memory, args):
    import platform

    lines = ["## " + TITLE, "",
             "bench/bench_http.py: wrk (%s threads, %d s a cell) against each server process on this machine "
             "(%s, %d cores, shared), one-row requests; the encoder's sentences at mixed lengths (log-normal, "
             "median 16 tokens), padded by its Batcher. front: vekra_numpy.serve, 2 I/O threads, one Batcher "
             "(1 worker, max_batch 32; squeezenet: 2 workers, max_batch 4). fastapi+ort: FastAPI %s + uvicorn (uvloop, httptools) + orjson, one "
             "onnxruntime %s session (default options) inline in an async handler. fastapi+batcher: the same app "
             "awaiting the same Batcher. ×: the front's requests/s over fastapi+ort's; p99 in ms."
             % ("1 at one connection, else 2", args.seconds, platform.processor() or platform.machine(),
                os.cpu_count(), _version("fastapi"), _version("onnxruntime")), "",
             "| model | body | conn | front req/s | fastapi+ort req/s | fastapi+batcher req/s | × | front p99 | "
             "fastapi+ort p99 | front CPU µs/req | fastapi+ort CPU µs/req | target |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in results:
        if r["engine"] != "front":
            continue
        theirs = cell(results, r["model"], "fastapi+ort", r["body"], r["connections"])
        batcher = cell(results, r["model"], "fastapi+batcher", r["body"], r["connections"])
        ratio = r["rps"] / theirs["rps"] if theirs else None
        need = needed(r["model"], r["connections"])
        verdict = "-"
        if ratio is not None and need is not None:
            verdict = "met" if ratio >= need else "missed (%.1fx of %.0fx)" % (ratio, need)
            if r["connections"] >= 16 and theirs["p99"] and r["p99"] and r["model"] in ("mlp", "transformer"):
                verdict += ", p99 %s" % ("met" if r["p99"] <= theirs["p99"] / 2 else "missed")
        lines.append("| %s | %s | %d | %.0f | %s | %s | %s | %.2f | %s | %.0f | %s | %s |" % (
            r["model"], r["body"], r["connections"], r["rps"], "%.0f" % theirs["rps"] if theirs else "-",
            "%.0f" % batcher["rps"] if batcher else "-", "%.1f" % ratio if ratio else "-", r["p99"] or -1,
            "%.2f" % theirs["p99"] if theirs and theirs["p99"] else "-", r["cpu_us"],
            "%.0f" % theirs["cpu_us"] if theirs else "-", verdict))
    bad = [r for r in results if r["non2xx"]]
    lines += ["", "Non-2xx answers: %s." % (", ".join("%s %s %s %d conn: %d" % (r["model"], r["engine"], r["body"],
                                                                               r["connections"], r["non2xx"])
                                                     for r in bad) or "none")]
    lines += ["", "Peak RSS of each server process (VmHWM, MiB): " + ", ".join(
        "%s %s %.0f" % (m, e, v) for (m, e), v in sorted(memory.items())) + "."]
    return lines


def _version(package):
    try:
        from importlib import metadata

        return metadata.version(package)
    except Exception:
        return "?"


def draw(results, target):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups = sorted({(r["model"], r["body"], r["connections"]) for r in results},
                    key=lambda g: (g[0], g[1], g[2]))
    fig, ax = plt.subplots(figsize=(max(8, len(groups) * 0.6), 4.5))
    width = 0.27
    for k, engine in enumerate(ENGINES):
        ys = [(cell(results, *g[:2], g[2]) if False else cell(results, g[0], engine, g[1], g[2])) for g in groups]
        ax.bar([i + (k - 1) * width for i in range(len(groups))], [y["rps"] if y else 0 for y in ys], width,
               label=engine)
    ax.set_xticks(range(len(groups)))
    ax.set_xticklabels(["%s\n%s %d" % g for g in groups], fontsize=7)
    ax.set_yscale("log")
    ax.set_ylabel("requests/s (wrk)")
    ax.set_title("HTTP front vs FastAPI, one-row KServe v2 requests")
    ax.legend()
    fig.tight_layout()
    fig.savefig(target, dpi=110)


if __name__ == "__main__":
    main()
