# Written by hand, beside the pure-Python vekra_serve.py; keep the signatures in step with it.
"""
Serving models over HTTP: the KServe v2 inference protocol (REST) from native threads.
"""
from __future__ import annotations
import os
import types
import typing
import vekra_numpy
__all__: list[str] = ['Server', 'serve', 'main']
class Server:
    """
    A running HTTP front: port, url, close(), wait(), and with support.
    """
    def __init__(self, front: vekra_numpy._Front, batchers: typing.Mapping[str, vekra_numpy.Batcher], owned: typing.Iterable[vekra_numpy.Batcher], drain_timeout: float) -> None:
        ...
    @property
    def port(self) -> int:
        """
        The port it listens on (the one chosen for port=0).
        """
    @property
    def host(self) -> str:
        ...
    @property
    def url(self) -> str:
        """
        http://HOST:PORT.
        """
    @property
    def batchers(self) -> dict[str, vekra_numpy.Batcher]:
        """
        The Batcher serving each model, by name.
        """
    @property
    def closed(self) -> bool:
        ...
    def metrics(self) -> str:
        """
        The Prometheus text that GET /metrics answers.
        """
    def close(self, timeout: float | None = None) -> bool:
        """
        Stops serving; requests in flight are answered for at most timeout seconds. Whether
        everything drained. Idempotent.
        """
    def wait(self, timeout: float | None = None) -> bool:
        """
        Blocks until close(); whether it was closed.
        """
    def __enter__(self) -> Server:
        ...
    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None, traceback: types.TracebackType | None) -> None:
        ...
def serve(models: typing.Mapping[str, str | os.PathLike[str] | vekra_numpy.ModelSpec | vekra_numpy.Batcher], *, host: str = '127.0.0.1', port: int = 8000, threads: int | None = None, max_batch: int = 32, workers: int = 1, body_limit: int = 67108864, header_limit: int = 16384, read_timeout: float = 30.0, idle_timeout: float = 60.0, max_connections: int = 4096, access_log: bool = False, drain_timeout: float = 30.0) -> Server:
    """
    Serves models over HTTP (KServe v2 REST) from native I/O threads, and returns at once.
    """
def main(argv: typing.Sequence[str] | None = None) -> int:
    """
    The vekra-serve command: serves until SIGTERM or Ctrl-C, then drains; its exit status.
    """
