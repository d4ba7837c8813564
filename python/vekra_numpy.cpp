// The vekra_numpy extension module: numpy arrays over vekracore's containers and model tensors
// (no copies), containers made from array-likes, and models loaded with session options. It
// works on the objects of vekracore through pybind11's shared type registry: vekracore is
// imported first, and its classes are looked up by C++ type. Each concern has a header of its
// own in bridge/; this file only binds them. ModelSpec is Python, in _vekra_numpy_spec.py.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <exception>
#include <memory>

#include "Errors"
#include "Text"
#include "bridge/Batcher"
#include "bridge/BatcherLoad"
#include "bridge/ContainerArrays"
#include "bridge/Docstrings"
#include "bridge/LoadOptions"
#include "bridge/Describe"
#include "bridge/LoadModel"
#include "bridge/ModelFile"
#include "bridge/Numpy"
#include "bridge/RunAsync"
#include "bridge/Serve"
#include "bridge/TensorArrays"
#include "utils/Process"

namespace py = pybind11;

namespace {

using namespace Vekra::Bridge;

// The module's one translator: a dimension still dynamic once pinned in load_model's words,
// everything else by the rule of both modules (Errors). pybind11 keeps "local" translators per
// shared object: built into vekracore's (VEKRA_ONE_LIBRARY), this one is tried first for
// vekracore's calls too, which it leaves to that same rule (only models made with fixed
// shapes, load_model's and Batcher's, throw DynamicDimension).
void translate(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Vekra::Onnx::DynamicDimension& d) {
    Vekra::Python::setError(PyExc_ValueError, dynamicMessage(d));
  } catch (...) {
    Vekra::Python::translateFailure(std::current_exception());
  }
}

// ModelSpec's check of the options it describes: the one load_model makes, with the values
// as ModelSpec keeps them.
py::tuple loadOptions(const OptimizationArgument& optimization, const ThreadsArgument& threads,
                      const DimsArgument& dims, const ShapesArgument& shapes) {
  return describedOptions(checkedLoadOptions(optimization, threads, py::bool_(false), dims, shapes));
}

// The sizes that dims and shapes pin in the model file at `path`, by symbolic name, as
// load_model pins them (vekra_dask plans its tasks with them).
py::dict pins(const PathArgument& path, const DimsArgument& dims, const ShapesArgument& shapes) {
  const LoadOptions checked = checkedLoadOptions(py::str("all"), py::int_(0), py::bool_(false), dims, shapes);
  py::dict sizes;
  for (const auto& [symbol, size] : pinsFor(fileSystemPath(path), checked))
    sizes[Vekra::Python::decodedName(symbol)] = py::int_(size);
  return sizes;
}

}  // namespace

PYBIND11_MODULE(vekra_numpy, m) {
  py::module_::import("vekracore");
  lookUpNumpy();
  py::register_local_exception_translator(&translate);
  m.doc() = "numpy arrays over vekracore's containers and model tensors, without copies, and "
            "models loaded with ONNX Runtime's session options that run without the interpreter lock.";

  m.def("asarray", &asarray, py::arg("c"), Docstrings::asarray);
  m.def("vector", &vector, py::arg("a"), py::arg("dtype") = py::none(), Docstrings::vector);
  m.def("matrix", &matrix, py::arg("a"), py::arg("dtype") = py::none(), Docstrings::matrix);
  m.def("inputs", &tensorArrays<true>, py::arg("m"), Docstrings::inputs);
  m.def("outputs", &tensorArrays<false>, py::arg("m"), Docstrings::outputs);
  m.def("input_names", &tensorNames<true>, py::arg("m"), Docstrings::input_names);
  m.def("output_names", &tensorNames<false>, py::arg("m"), Docstrings::output_names);
  m.def("load_model", &loadModel, py::arg("path"), py::kw_only(), py::arg("optimization") = py::str("all"),
        py::arg("threads") = py::int_(0), py::arg("report") = false, py::arg("dims") = py::none(),
        py::arg("shapes") = py::none(), Docstrings::load_model);
  m.def("describe", &describe, py::arg("path"), Docstrings::describe);
  m.def("run_async", &runAsync, py::arg("m"), Docstrings::run_async);
  m.def("_load_options", &loadOptions, py::kw_only(), py::arg("optimization"), py::arg("threads"),
        py::arg("dims"), py::arg("shapes"),
        "The options ModelSpec describes, checked as load_model checks them: (optimization, threads,\n"
        "dims, shapes) with dims as {name: size} and shapes as {name: (size, ...)}.");
  m.def("_pins", &pins, py::arg("path"), py::kw_only(), py::arg("dims"), py::arg("shapes"),
        "The sizes dims and shapes pin in the file at path, {symbolic name: size}, checked as\n"
        "load_model checks them.");
  m.attr("_MAX_THREADS") = maxThreads;
  // ModelSpec imports this module when it is used, never while it is being made.
  m.attr("ModelSpec") = py::module_::import("_vekra_numpy_spec").attr("ModelSpec");

  py::class_<Batcher> batcher(m, "Batcher", Docstrings::Batcher);
  batcher.def(py::init(&makeBatcher), py::arg("model"), py::kw_only(), py::arg("max_batch") = py::int_(32),
              py::arg("max_wait") = py::float_(0.001), py::arg("workers") = py::int_(1),
              py::arg("merge") = py::bool_(true), py::arg_v("optimization", leftOut(), "'all'"),
              py::arg_v("threads", leftOut(), "1"), py::arg_v("dims", leftOut(), "None"),
              py::arg_v("shapes", leftOut(), "None"), py::arg("pad") = py::none(), py::arg("batch_axes") = py::none(),
              py::arg("max_tokens") = py::none(), py::arg("spin") = py::float_(0.0));
  refuseSecondInit(batcher);
  batcher.def("run", &Batcher::run, py::arg("inputs"), Docstrings::Batcher_run);
  batcher.def("submit", &Batcher::submit, py::arg("inputs"), Docstrings::Batcher_submit);
  batcher.def("run_async", &Batcher::runAsync, py::arg("inputs"), Docstrings::Batcher_run_async);
  batcher.def("close", &Batcher::close, Docstrings::Batcher_close);
  batcher.def("stats", &Batcher::stats, Docstrings::Batcher_stats);
  batcher.def_property_readonly("closed", &Batcher::closed, "Whether close() was called.");
  batcher.def_property_readonly("max_batch", [](const Batcher& b) { return b.model().maxBatch(); },
                                "The rows one run takes at most (a fixed-batch model's batch: exactly).");
  batcher.def_property_readonly("workers", [](const Batcher& b) { return b.model().contexts(); },
                                "The run contexts, each run by a worker of its own.");
  batcher.def_property_readonly("input_names", &Batcher::inputNames, "The model's inputs, in session order.");
  batcher.def_property_readonly("output_names", &Batcher::outputNames, "The model's outputs, in session order.");
  batcher.def("__enter__", [](const py::object& self) { return py::reinterpret_borrow<Declared<"Batcher">>(self); });
  batcher.def("__exit__", [](Batcher& b, const py::args&) { b.close(); });
  py::module_::import("atexit").attr("register")(py::cpp_function(&Batcher::closeAll));
  Vekra::Process::handleForks();

  // The HTTP front's native part; vekra_serve.serve() (also vekra_numpy.serve) builds on it.
  py::class_<Front>(m, "_Front", "The native HTTP front over Batchers (vekra_serve.serve builds on it).")
      .def(py::init([](const Declared<"dict[str, vekra_numpy.Batcher]">& models, const std::string& host, int port,
                       std::size_t threads, std::size_t bodyLimit, std::size_t headerLimit, double readTimeout,
                       double idleTimeout, std::size_t maxConnections, bool accessLog) {
             return std::make_unique<Front>(py::dict(models), host, port, threads, bodyLimit, headerLimit, readTimeout,
                                            idleTimeout, maxConnections, accessLog);
           }),
           py::arg("models"), py::kw_only(), py::arg("host"), py::arg("port"), py::arg("threads"), py::arg("body_limit"),
           py::arg("header_limit"), py::arg("read_timeout"), py::arg("idle_timeout"), py::arg("max_connections"),
           py::arg("access_log"))
      .def_property_readonly("port", &Front::port, "The port it listens on.")
      .def_property_readonly("host", &Front::host, "The host it was bound to.")
      .def_property_readonly("closed", &Front::closed, "Whether close() was called.")
      .def("metrics", &Front::metrics, "The Prometheus text that GET /metrics answers.")
      .def("close", &Front::close, py::arg("timeout"),
           "Stops accepting, closes idle connections and answers those in flight for at most timeout\n"
           "seconds; whether everything drained.");
  // serve() is vekra_serve.serve (Python, which builds on _Front), under declared types.
  using ServeModels = Declared<"typing.Mapping[str, str | os.PathLike[str] | vekra_numpy.ModelSpec | vekra_numpy.Batcher]">;
  using ServeCount = Declared<"typing.SupportsIndex">;
  using ServeThreads = Declared<"typing.SupportsIndex | None">;
  using ServeServer = Declared<"vekra_serve.Server">;
  m.def(
      "serve",
      [](const ServeModels& models, const std::string& host, const ServeCount& port, const ServeThreads& threads,
         const ServeCount& maxBatch, const ServeCount& workers, const ServeCount& bodyLimit, const ServeCount& headerLimit,
         double readTimeout, double idleTimeout, const ServeCount& maxConnections, bool accessLog, double drainTimeout) {
        py::object server = py::module_::import("vekra_serve").attr("serve")(
            models, py::arg("host") = host, py::arg("port") = port, py::arg("threads") = threads,
            py::arg("max_batch") = maxBatch, py::arg("workers") = workers, py::arg("body_limit") = bodyLimit,
            py::arg("header_limit") = headerLimit, py::arg("read_timeout") = readTimeout,
            py::arg("idle_timeout") = idleTimeout, py::arg("max_connections") = maxConnections,
            py::arg("access_log") = accessLog, py::arg("drain_timeout") = drainTimeout);
        return py::reinterpret_steal<ServeServer>(server.release());
      },
      py::arg("models"), py::kw_only(), py::arg("host") = "127.0.0.1", py::arg("port") = py::int_(8000),
      py::arg("threads") = py::none(), py::arg("max_batch") = py::int_(32), py::arg("workers") = py::int_(1),
      py::arg("body_limit") = py::int_(64 << 20), py::arg("header_limit") = py::int_(16 << 10),
      py::arg("read_timeout") = 30.0, py::arg("idle_timeout") = 60.0, py::arg("max_connections") = py::int_(4096),
      py::arg("access_log") = false, py::arg("drain_timeout") = 30.0,
      "Serves models over HTTP (the KServe v2 inference protocol, REST) from native I/O threads, and\n"
      "returns a running vekra_serve.Server at once (port, url, close(), wait(), with).\n\n"
      "models maps each model's name to a model path, a ModelSpec or a Batcher (whose options apply,\n"
      "and which keeps serving this process). A path or ModelSpec gets a Batcher of max_batch rows\n"
      "and workers workers, closed with the server. port=0 binds a free port. threads: I/O threads\n"
      "(default: one per core). body_limit (bytes; beyond: 413), header_limit (bytes; beyond: 431),\n"
      "read_timeout and idle_timeout (seconds), max_connections (beyond: 503), access_log (a line\n"
      "per request on stderr), drain_timeout (close()'s default). See vekra_serve.serve.");
}
