# Calls the stubs must accept, with the types they must give: the whole file is type-checked
# (never run) under the numpy of the environment, 1.x or 2.x.
import typing

import numpy
import numpy.typing
import vekracore as vk
import vekra_numpy as vn

# vector() and matrix() give the class their dtype selects, given or taken from the array.
single: vk.vecs = vn.vector([1.0, 2.0], dtype=numpy.float32)
double: vk.vecd = vn.vector([1.0, 2.0], dtype=numpy.float64)
named: vk.vecc = vn.vector([1j], dtype="complex64")
code: vk.vecz = vn.vector([1j], dtype="c16")
from_dtype: vk.matd = vn.matrix([[1.0]], dtype=numpy.dtype(numpy.float64))
kept: vk.mats = vn.matrix(numpy.zeros((2, 2)), dtype="f4")
kept_complex: vk.vecz = vn.vector(numpy.zeros(2), dtype=numpy.complex128)
vk.gemv(1.0, 0.0, vn.matrix([[1.0]], dtype="float64"), double, double)
# dtype=None, the default, written out; Python numbers may give any of the four classes
any_of_four: typing.Union[vk.vecs, vk.vecd, vk.vecc, vk.vecz] = vn.vector([1.0], dtype=None)
any_matrix: typing.Union[vk.mats, vk.matd, vk.matc, vk.matz] = vn.matrix([[1.0]], None)
other_dtype = vn.vector([1, 2], dtype=numpy.int64)  # the stubs accept it; it raises TypeError at the call

# the Batcher: a path or a ModelSpec, and its options
batcher = vn.Batcher("m.onnx", max_batch=16, workers=2, threads=1, max_wait=0.002, spin=0.0,
                     pad={"input_ids": 0}, max_tokens=4096, batch_axes={"boxes": 0}, optimization="basic")
with vn.Batcher(vn.ModelSpec("m.onnx", threads=1), merge=False) as served:
    outputs: list[numpy.typing.NDArray[typing.Any]] = served.run({"x": numpy.zeros((1, 4), numpy.float32)})
# stats(): a type per key
stats = batcher.stats()
for _ in range(stats["runs"]):
    pass
share: float = stats["padded_share"] + stats["mean_rows_per_run"]
fixed: bool = stats["fixed_batch"] or stats["merges_requests"]
counts: int = stats["requests"] + stats["rows"] + stats["failures"] + stats["reruns"] + stats["workers"] + stats["max_batch"]
