// The JSON share of an HTTP front request: decode() and encode() of serve/Inference (Boost.JSON
// parsing, the checks, the conversion of every element, the response's text) on one-row
// requests of a model, timed alone. bench/bench_http.py's figures give the whole request's
// server time beside it.
//
//   vekra_http_decode MODEL.onnx INPUT_NAME ROW_ELEMENTS [iterations]
//
// The request is one row of ROW_ELEMENTS FP32 values (the MLP: 256), as JSON and as binary data.
#include <boost/json/src.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "serve/Inference"
#include "types/SharedModel"

using Vekra::Onnx::SharedModel;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s MODEL.onnx INPUT_NAME ROW_ELEMENTS [iterations]\n", argv[0]);
    return 2;
  }
  const std::string name = argv[2];
  const std::size_t elements = std::strtoul(argv[3], nullptr, 10);
  const int iterations = argc > 4 ? std::atoi(argv[4]) : 20000;
  SharedModel::Options o;
  o.contexts = 1;
  o.maxBatch = 32;
  SharedModel model(argv[1], o);
  std::string json = "{\"inputs\":[{\"name\":\"" + name + "\",\"shape\":[1," + std::to_string(elements) +
                     "],\"datatype\":\"FP32\",\"data\":[";
  for (std::size_t e = 0; e < elements; ++e) json += (e ? "," : "") + std::to_string(0.001 * static_cast<double>(e) - 0.1);
  json += "]}]}";
  std::string header = "{\"inputs\":[{\"name\":\"" + name + "\",\"shape\":[1," + std::to_string(elements) +
                       "],\"datatype\":\"FP32\",\"parameters\":{\"binary_data_size\":" + std::to_string(elements * 4) +
                       "}}],\"parameters\":{\"binary_data_output\":true}}";
  const std::string binary(elements * 4, '\0');
  // outputs of one row, as a run gives them
  std::vector<Vekra::Onnx::Batcher::Output> outputs(model.outputCount());
  for (std::size_t k = 0; k < model.outputCount(); ++k) {
    outputs[k].shape = model.output(k).shape;
    std::size_t count = 1;
    for (int64_t& d : outputs[k].shape) {
      if (d < 0) d = 1;
      count *= static_cast<std::size_t>(d);
    }
    outputs[k].data.reset(new std::byte[count * Vekra::Onnx::elementSize(model.output(k).type)]());
  }
  for (const bool asBinary : {false, true}) {
    double decodeSeconds = 0, encodeSeconds = 0;
    std::size_t bytes = 0;
    for (int i = 0; i < iterations; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      Vekra::Serve::Decoded d = asBinary ? Vekra::Serve::decode(model, header, binary) : Vekra::Serve::decode(model, json, {});
      const auto t1 = std::chrono::steady_clock::now();
      Vekra::Serve::Encoded e = Vekra::Serve::encode(model, "m", d, outputs);
      const auto t2 = std::chrono::steady_clock::now();
      decodeSeconds += std::chrono::duration<double>(t1 - t0).count();
      encodeSeconds += std::chrono::duration<double>(t2 - t1).count();
      bytes = e.body.size();
    }
    std::printf("%s body (%zu bytes): decode %.2f us, encode %.2f us (response %zu bytes)\n", asBinary ? "binary" : "JSON",
                asBinary ? header.size() + binary.size() : json.size(), 1e6 * decodeSeconds / iterations,
                1e6 * encodeSeconds / iterations, bytes);
  }
  return 0;
}
