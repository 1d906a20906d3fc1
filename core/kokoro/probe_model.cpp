// A hand-written protobuf of the few ONNX messages the probe model needs (onnx.proto field numbers).
#include "core/kokoro/probe_model.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace core {
namespace {

// Protobuf base-128 varint: seven low bits per byte, the high bit set while more bytes follow. For
// example 300 becomes 0xAC 0x02 (0x2C with the high bit, then 300 >> 7 = 2).
void varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// The tag is the field number shifted left by three with wire type 0 (varint). Field 20 gives tag
// 160, which takes two bytes, 0xA0 0x01.
void integer_field(std::string& out, std::uint32_t field, std::uint64_t value) {
  varint(out, field << 3);
  varint(out, value);
}

// Wire type 2, length-delimited: tag, byte count, then the bytes. Each submessage is built in its
// own string first, so its length is known before it is written into the parent.
void bytes_field(std::string& out, std::uint32_t field, std::string_view bytes) {
  varint(out, field << 3 | 2);
  varint(out, bytes.size());
  out += bytes;
}

constexpr std::uint64_t kFloat = 1, kInt64 = 7;  // TensorProto.DataType

// A ValueInfoProto of a tensor: each dimension a fixed size, or a name for a size given at run time.
std::string tensor_info(std::string_view name, std::uint64_t elem_type,
                        std::initializer_list<std::string_view> dims) {
  std::string shape;
  for (const auto dim : dims) {
    std::string dimension;
    // A dimension starting with a digit becomes dim_value (field 1); anything else becomes
    // dim_param (field 2). So "T" is a named size, and the token count can differ on each run.
    if (!dim.empty() && dim.front() >= '0' && dim.front() <= '9') {
      integer_field(dimension, 1, std::stoull(std::string(dim)));
    } else {
      bytes_field(dimension, 2, dim);
    }
    bytes_field(shape, 1, dimension);
  }
  // Nesting from inside out: the shape goes into a tensor type (elem_type 1, shape 2), then
  // TypeProto.tensor_type (1), then ValueInfoProto (name 1, type 2).
  std::string tensor;
  integer_field(tensor, 1, elem_type);
  bytes_field(tensor, 2, shape);
  std::string type;
  bytes_field(type, 1, tensor);
  std::string info;
  bytes_field(info, 1, name);
  bytes_field(info, 2, type);
  return info;
}

// Each call appends one key/value entry (key 1, value 2) as repeated field 14 of ModelProto.
void metadata(std::string& model, std::string_view key, std::string_view value) {
  std::string entry;
  bytes_field(entry, 1, key);
  bytes_field(entry, 2, value);
  bytes_field(model, 14, entry);
}

}  // namespace

std::string kokoro_probe_model(const KokoroModelShape& shape) {
  std::string attribute;  // to = FLOAT
  bytes_field(attribute, 1, "to");
  integer_field(attribute, 3, kFloat);
  integer_field(attribute, 20, 2);  // AttributeProto.INT
  std::string node;
  bytes_field(node, 1, "tokens");
  bytes_field(node, 2, "audio");
  bytes_field(node, 4, "Cast");
  bytes_field(node, 5, attribute);

  std::string graph;
  bytes_field(graph, 1, node);
  bytes_field(graph, 2, "probe");
  // The library feeds the inputs by position: tokens, style, speed.
  bytes_field(graph, 11, tensor_info("tokens", kInt64, {"1", "T"}));
  bytes_field(graph, 11, tensor_info("style", kFloat, {"1", "1"}));
  bytes_field(graph, 11, tensor_info("speed", kFloat, {"1"}));
  bytes_field(graph, 12, tensor_info("audio", kFloat, {"1", "T"}));

  // The opset import has an empty domain, which means the default ONNX operators, at version 13.
  std::string opset;
  bytes_field(opset, 1, "");
  integer_field(opset, 2, 13);

  std::string model;
  integer_field(model, 1, 7);  // ir_version
  bytes_field(model, 2, "vossel");
  bytes_field(model, 7, graph);
  bytes_field(model, 8, opset);
  metadata(model, "sample_rate", fmt::format("{}", shape.sample_rate));
  metadata(model, "n_speakers", fmt::format("{}", shape.speakers));
  // The first style_dim value is the real max_tokens, e.g. "510,1,1".
  metadata(model, "style_dim", fmt::format("{},1,1", shape.max_tokens));
  metadata(model, "has_espeak", "1");
  metadata(model, "version", fmt::format("{}", shape.version));
  metadata(model, "voice", shape.voice);
  return model;
}

std::string kokoro_probe_voices(const KokoroModelShape& shape) {
  // All-zero floats, speakers × max_tokens of them. For example, 2 speakers and 510 tokens give
  // 1020 floats, or 4080 bytes.
  const auto floats = static_cast<std::size_t>(shape.speakers * shape.max_tokens);
  return std::string(floats * sizeof(float), '\0');
}

}  // namespace core
