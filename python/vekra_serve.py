"""Serving models over HTTP: the KServe v2 inference protocol (REST) from native threads.

``serve(models, ...)`` (also ``vekra_numpy.serve``) starts a server in the background and
returns at once; ``python -m vekra_serve NAME=PATH ...`` (the ``vekra-serve`` command) serves
until SIGTERM or Ctrl-C. Each request is decoded, checked and handed to its model's Batcher by
native I/O threads, and answered from the Batcher's worker: no Python runs per request, and the
interpreter lock is never taken for one. The same Batcher keeps taking in-process requests.
"""

from __future__ import annotations

import argparse
import atexit
import os
import signal
import sys
import threading
import types
import typing
import weakref

import vekra_numpy

__all__ = ["Server", "serve", "main"]

_live: "weakref.WeakSet[Server]" = weakref.WeakSet()


class Server:
    """A running HTTP front: ``port``, ``url``, ``close()``, ``wait()``, and ``with`` support."""

    def __init__(self, front: vekra_numpy._Front, batchers: typing.Mapping[str, vekra_numpy.Batcher],
                 owned: typing.Iterable[vekra_numpy.Batcher], drain_timeout: float) -> None:
        self._front = front
        self._batchers = dict(batchers)
        self._owned = list(owned)
        self._drain_timeout = drain_timeout
        self._closed = threading.Event()
        self._lock = threading.Lock()
        _live.add(self)

    @property
    def port(self) -> int:
        """The port it listens on (the one chosen for port=0)."""
        return int(self._front.port)

    @property
    def host(self) -> str:
        return str(self._front.host)

    @property
    def url(self) -> str:
        """``http://HOST:PORT``."""
        host = self.host
        if ":" in host:
            host = "[" + host + "]"
        return "http://%s:%d" % (host, self.port)

    @property
    def batchers(self) -> typing.Dict[str, vekra_numpy.Batcher]:
        """The Batcher serving each model, by name."""
        return dict(self._batchers)

    @property
    def closed(self) -> bool:
        return self._closed.is_set()

    def metrics(self) -> str:
        """The Prometheus text that ``GET /metrics`` answers."""
        return str(self._front.metrics())

    def close(self, timeout: float | None = None) -> bool:
        """Readiness goes false, no connection is accepted, idle connections close, and requests in
        flight are answered for at most ``timeout`` seconds (default: serve()'s drain_timeout).
        Then the Batchers that serve() made for paths and ModelSpecs are closed; a Batcher given
        to serve() stays open. Whether everything drained. Idempotent."""
        with self._lock:
            if self._closed.is_set():
                return True
            drained = bool(self._front.close(self._drain_timeout if timeout is None else float(timeout)))
            for batcher in self._owned:
                batcher.close()
            self._closed.set()
        return drained

    def wait(self, timeout: float | None = None) -> bool:
        """Blocks until close() (from another thread or a signal handler); whether it was closed.
        Ctrl-C interrupts it."""
        deadline = None if timeout is None else _monotonic() + timeout
        while not self._closed.is_set():
            left = 0.2 if deadline is None else min(0.2, deadline - _monotonic())
            if left <= 0:
                break
            self._closed.wait(left)
        return self._closed.is_set()

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, kind: typing.Optional[typing.Type[BaseException]], value: typing.Optional[BaseException],
                 traceback: typing.Optional[types.TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "serving"
        return "<vekra_serve.Server %s %s: %s>" % (self.url, state, ", ".join(self._batchers))


def _monotonic() -> float:
    import time

    return time.monotonic()


def _is_path(value: object) -> bool:
    return isinstance(value, (str, bytes, os.PathLike))


def serve(
    models: typing.Mapping[str, typing.Union[str, "os.PathLike[str]", vekra_numpy.ModelSpec, vekra_numpy.Batcher]],
    *,
    host: str = "127.0.0.1",
    port: int = 8000,
    threads: int | None = None,
    max_batch: int = 32,
    workers: int = 1,
    body_limit: int = 64 << 20,
    header_limit: int = 16 << 10,
    read_timeout: float = 30.0,
    idle_timeout: float = 60.0,
    max_connections: int = 4096,
    access_log: bool = False,
    drain_timeout: float = 30.0,
) -> Server:
    """Serves ``models`` over HTTP (KServe v2 REST) from native I/O threads, and returns at once.

    ``models`` maps each model's name to a model path, a ``ModelSpec`` or a ``Batcher`` (whose
    options apply, and which keeps taking in-process requests). A path or ModelSpec gets a
    Batcher of ``max_batch`` rows and ``workers`` workers, closed with the server. ``port=0``
    binds a free port (``server.port``). ``threads``: I/O threads (default: one per core).
    ``body_limit`` (bytes, beyond: 413), ``header_limit`` (bytes, beyond: 431), ``read_timeout``
    (seconds to receive a request once it began), ``idle_timeout`` (seconds a kept-alive
    connection waits), ``max_connections`` (beyond: 503), ``access_log`` (a line per request on
    stderr), ``drain_timeout`` (close()'s default). Every model has loaded before it listens, so
    that it is ready from its first answer."""
    if not hasattr(models, "items"):
        raise TypeError("serve() takes a mapping from model name to a path, ModelSpec or Batcher, not %s"
                        % type(models).__name__)
    checks = {"threads": threads, "body_limit": body_limit, "header_limit": header_limit,
              "max_connections": max_connections}
    for name, value in checks.items():
        if value is None and name == "threads":
            continue
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
        if value < 1:
            raise ValueError("%s must be at least 1, not %d" % (name, value))
    for name, seconds in (("read_timeout", read_timeout), ("idle_timeout", idle_timeout)):
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not seconds > 0:
            raise ValueError("%s must be a positive number of seconds, not %r" % (name, seconds))
    if isinstance(port, bool) or not isinstance(port, int):
        raise TypeError("port must be an int, not %s" % type(port).__name__)
    batchers: typing.Dict[str, vekra_numpy.Batcher] = {}
    owned: typing.List[vekra_numpy.Batcher] = []
    try:
        for model, given in models.items():
            if not isinstance(model, str):
                raise TypeError("model names must be str, not %s" % type(model).__name__)
            if not model or "/" in model:
                raise ValueError("a model name must be non-empty and hold no '/': %r" % model)
            if isinstance(given, vekra_numpy.Batcher):
                batcher = given
            elif _is_path(given) or isinstance(given, vekra_numpy.ModelSpec):
                batcher = vekra_numpy.Batcher(given, max_batch=max_batch, workers=workers)
                owned.append(batcher)
            else:
                raise TypeError("model %r must be a path, a ModelSpec or a Batcher, not %s"
                                % (model, type(given).__name__))
            batchers[model] = batcher
        if not batchers:
            raise ValueError("serve() needs at least one model")
        front = vekra_numpy._Front(
            batchers, host=str(host), port=port, threads=0 if threads is None else threads,
            body_limit=body_limit, header_limit=header_limit, read_timeout=float(read_timeout),
            idle_timeout=float(idle_timeout), max_connections=max_connections, access_log=bool(access_log))
    except BaseException:
        for batcher in owned:
            batcher.close()
        raise
    return Server(front, batchers, owned, float(drain_timeout))


@atexit.register
def _close_all() -> None:
    # Before the Batchers close at exit (their atexit hook was registered first, so runs after).
    for server in list(_live):
        server.close(timeout=5.0)


def _repository(folder: str) -> typing.Dict[str, str]:
    """A model repository: NAME/<version>/model.onnx, the highest version of each name."""
    found: typing.Dict[str, str] = {}
    for name in sorted(os.listdir(folder)):
        base = os.path.join(folder, name)
        if not os.path.isdir(base):
            continue
        versions = [v for v in os.listdir(base) if v.isdigit() and os.path.isfile(os.path.join(base, v, "model.onnx"))]
        if versions:
            found[name] = os.path.join(base, max(versions, key=int), "model.onnx")
    if not found:
        raise SystemExit("vekra-serve: %s holds no NAME/<version>/model.onnx" % folder)
    return found


def main(argv: typing.Optional[typing.Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="vekra-serve",
        description="Serves ONNX models over HTTP (KServe v2 inference protocol) with dynamic batching.")
    parser.add_argument("models", nargs="+", metavar="NAME=PATH | REPOSITORY",
                        help="a model as NAME=PATH, or a folder laid out as NAME/1/model.onnx")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000, help="0: a free port")
    parser.add_argument("--threads", type=int, default=None, help="I/O threads (default: one per core)")
    parser.add_argument("--max-batch", type=int, default=32, help="rows of one run (default 32)")
    parser.add_argument("--workers", type=int, default=1, help="Batcher workers per model (default 1)")
    parser.add_argument("--access-log", action="store_true", help="a line per request on stderr")
    parser.add_argument("--drain-timeout", type=float, default=30.0,
                        help="seconds to answer requests in flight at SIGTERM or Ctrl-C (default 30)")
    args = parser.parse_args(argv)
    models: typing.Dict[str, str] = {}
    for given in args.models:
        if "=" in given:
            name, path = given.split("=", 1)
            models[name] = path
        elif os.path.isdir(given):
            models.update(_repository(given))
        else:
            parser.error("%r is neither NAME=PATH nor a model repository folder" % given)
    stop = threading.Event()

    def on_signal(signum: int, frame: typing.Optional[types.FrameType]) -> None:
        stop.set()

    # Both signals only set the event, so that one arriving at any point, even before the
    # address is printed, ends the serving loop and the drain below.
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    server = serve(models, host=args.host, port=args.port, threads=args.threads, max_batch=args.max_batch,
                   workers=args.workers, access_log=args.access_log, drain_timeout=args.drain_timeout)
    print(server.url, flush=True)
    print("serving %s" % ", ".join("%s (%s)" % kv for kv in sorted(models.items())), file=sys.stderr, flush=True)
    while not stop.wait(0.2):
        pass
    server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
