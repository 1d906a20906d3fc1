// What the library reads from a model folder, checked before the library sees it: on most of these
// faults it ends the process instead of failing the load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/kokoro/engine.h"
#include "core/text.h"

namespace core {
namespace fs = std::filesystem;
namespace {

using Metadata = std::map<std::string, std::string>;

// The protobuf fields of an ONNX ModelProto that matter here.
constexpr std::uint64_t kMetadataField = 14;
// Within one metadata entry the key is field 1 and the value field 2, both read as
// length-delimited strings.
constexpr std::uint64_t kKeyField = 1;
constexpr std::uint64_t kValueField = 2;
// A metadata entry declared longer than 1 MiB fails the whole read, so it is never loaded into
// memory.
constexpr std::size_t kMaxMetadataEntry = 1 << 20;
// A tokens.txt larger than 16 MiB is refused before any line of it is read.
constexpr std::uintmax_t kMaxTokensFile = 16u << 20;
// The version word that phondata must begin with, compared as a little-endian number in
// check_espeak_data.
constexpr std::uint32_t kEspeakDataVersion = 0x014801;

// A forward reader over a file that skips what it does not need without reading it.
class FieldReader {
 public:
  // The size is taken once so that skip and bytes can refuse counts that run past the end; when it
  // cannot be read, the stream is marked failed and ok() reports it.
  explicit FieldReader(const fs::path& path) : in_(path, std::ios::binary) {
    std::error_code error;
    size_ = fs::file_size(path, error);
    if (error) in_.setstate(std::ios::failbit);
  }
  bool ok() const { return static_cast<bool>(in_); }
  bool at_end() { return in_.peek() == std::char_traits<char>::eof(); }

  // A protobuf base-128 varint: seven bits per byte, lowest group first, and a clear top bit ends
  // it. For example, bytes 0x96 0x01 give 0x16 | 1 << 7 = 150. End of file mid-number, or more
  // than ten bytes, gives nothing.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const int byte = in_.get();
      if (byte == std::char_traits<char>::eof()) return std::nullopt;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }
  bool skip(std::uint64_t count) {
    const auto here = static_cast<std::uint64_t>(in_.tellg());
    // The count is compared with the bytes left rather than added to the position, so a huge
    // declared length cannot wrap; skipped bytes are never read.
    if (!in_ || count > size_ - here) return false;
    in_.seekg(static_cast<std::streamoff>(count), std::ios::cur);
    return static_cast<bool>(in_);
  }
  std::optional<std::string> bytes(std::uint64_t count) {
    const auto here = static_cast<std::uint64_t>(in_.tellg());
    // The same bound runs before the string is sized, so a forged length cannot force a large
    // allocation.
    if (!in_ || count > size_ - here) return std::nullopt;
    std::string out(count, '\0');
    in_.read(out.data(), static_cast<std::streamsize>(count));
    if (!in_) return std::nullopt;
    return out;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// One StringStringEntryProto: its key and value.
std::optional<std::pair<std::string, std::string>> parse_entry(std::string_view entry) {
  // Unknown field numbers are passed over, a missing key or value stays empty, and a repeated
  // field keeps its last occurrence.
  std::pair<std::string, std::string> out;
  std::size_t i = 0;
  const auto varint = [&]() -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && i < entry.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(entry[i++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  };
  while (i < entry.size()) {
    const auto tag = varint();
    // Any wire type other than length-delimited, a varint field for instance, fails the whole
    // entry.
    if (!tag || (*tag & 7) != 2) return std::nullopt;
    const auto length = varint();
    if (!length || *length > entry.size() - i) return std::nullopt;
    const std::string_view text = entry.substr(i, *length);
    i += *length;
    if (*tag >> 3 == kKeyField) out.first = text;
    if (*tag >> 3 == kValueField) out.second = text;
  }
  return out;
}

// The metadata of an ONNX model, reading only the metadata fields of the file.
std::optional<Metadata> read_onnx_metadata(const fs::path& path) {
  FieldReader in(path);
  if (!in.ok()) return std::nullopt;
  Metadata metadata;
  // Each top-level field is passed over by its wire type, and only metadata entries are read;
  // groups (wire types 3 and 4) and unknown types end the read.
  while (!in.at_end()) {
    const auto tag = in.varint();
    if (!tag) return std::nullopt;
    const std::uint64_t field = *tag >> 3;
    bool read = false;
    switch (*tag & 7) {
      case 0: read = in.varint().has_value(); break;
      case 1: read = in.skip(8); break;
      case 5: read = in.skip(4); break;
      case 2: {
        const auto length = in.varint();
        if (!length) return std::nullopt;
        if (field != kMetadataField) {
          read = in.skip(*length);
          break;
        }
        if (*length > kMaxMetadataEntry) return std::nullopt;
        const auto entry = in.bytes(*length);
        const auto pair = entry ? parse_entry(*entry) : std::nullopt;
        // A later entry with the same key replaces the earlier one.
        if (pair) metadata.insert_or_assign(pair->first, pair->second);
        read = pair.has_value();
        break;
      }
      default: return std::nullopt;
    }
    // Field number 0 never occurs in a valid message, so such a tag means the file is not a model.
    if (!read || field == 0) return std::nullopt;
  }
  return metadata;
}

// The library reads whole numbers the way atoi does: the leading digits, 0 for none.
std::int64_t leading_integer(const std::string& text) {
  // For example, "22050Hz" gives 22050, "-5" gives -5 and "abc" gives 0.
  return std::strtoll(text.c_str(), nullptr, 10);
}

std::optional<std::int64_t> strict_integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: from_chars takes no '+' or spaces, so "12 " and "" both
  // fail.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::expected<KokoroModelShape, std::string> model_shape(const Metadata& metadata) {
  for (const char* key : {"sample_rate", "n_speakers", "has_espeak", "style_dim"}) {
    if (!metadata.contains(key)) return std::unexpected(fmt::format("the model has no \"{}\"", key));
  }
  KokoroModelShape shape;
  shape.sample_rate = leading_integer(metadata.at("sample_rate"));
  // A sample rate of 0 passes this check.
  if (shape.sample_rate < 0) return std::unexpected("the sample rate is negative");
  if (const auto version = metadata.find("version"); version != metadata.end()) {
    shape.version = leading_integer(version->second);
  }
  shape.speakers = leading_integer(metadata.at("n_speakers"));
  if (shape.speakers < 1) return std::unexpected("the model has no speakers");

  std::vector<std::int64_t> dims;
  std::string_view rest = metadata.at("style_dim");
  // Any part that is not a strict integer becomes -1, which then fails the shape test. For
  // example, "510,1,256" gives max_tokens 510 and style_width 256, while "510,1" has two parts and
  // fails.
  for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1)) {
    dims.push_back(strict_integer(rest.substr(0, comma)).value_or(-1));
  }
  dims.push_back(strict_integer(rest).value_or(-1));
  if (dims.size() != 3 || dims[0] < 3 || dims[1] != 1 || dims[2] < 1) {
    return std::unexpected("the model's style_dim is not A,1,B");
  }
  shape.max_tokens = dims[0];
  shape.style_width = dims[2];
  // An empty "voice" value keeps the default "en-us".
  if (const auto voice = metadata.find("voice"); voice != metadata.end() && !voice->second.empty()) {
    shape.voice = voice->second;
  }
  return shape;
}

std::expected<void, std::string> check_voices(const fs::path& path, const KokoroModelShape& shape) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error) return std::unexpected("voices.bin cannot be read");
  constexpr auto kMax = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max());
  // Each factor is bounded before its product is formed, so the 64-bit product below stays within
  // INT32_MAX; style_width is at least 1, so the division is defined.
  if (shape.max_tokens > kMax / shape.style_width || shape.speakers > kMax / (shape.max_tokens * shape.style_width)) {
    return std::unexpected("the model's voice table is too large");
  }
  const auto expected = shape.speakers * shape.max_tokens * shape.style_width;
  // The table is 4-byte floats; size / 4 drops up to 3 trailing bytes. For example, 54 speakers ×
  // 510 × 256 = 7,050,240 floats, which is 28,200,960 bytes.
  if (size / 4 != static_cast<std::uintmax_t>(expected)) {
    return std::unexpected(fmt::format("voices.bin holds {} bytes, the model needs {}", size, expected * 4));
  }
  return {};
}

// Lines of "symbol id" or a lone id (the space); the library ends the process on anything else.
std::expected<void, std::string> check_tokens(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || size > kMaxTokensFile) return std::unexpected("tokens.txt cannot be read");
  std::ifstream in(path, std::ios::binary);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const auto fields = ascii_fields(line);
    // A line with no field or one field (the lone id) passes. With two fields, the symbol must be
    // one code point and the id an integer, with a leading '+' allowed; three or more fields fail.
    const bool symbol_ok = fields.size() != 2 || count_code_points(fields[0]) == 1;
    const bool id_ok = fields.size() != 2 || strict_integer(fields[1][0] == '+' ? fields[1].substr(1) : fields[1]);
    if (fields.size() > 2 || !symbol_ok || !id_ok) {
      return std::unexpected(fmt::format("tokens.txt line {} is not \"symbol id\"", number));
    }
  }
  // bad() marks a read error; the failbit that getline sets at the normal end of the file does not
  // count as one.
  if (in.bad()) return std::unexpected("tokens.txt cannot be read");
  return {};
}

// The library's espeak exits the process on data of another version.
std::expected<void, std::string> check_espeak_data(const fs::path& data_dir) {
  std::ifstream in(data_dir / "phondata", std::ios::binary);
  unsigned char head[4] = {};
  // A phondata that is missing or shorter than four bytes is left for the library to report.
  if (!in.read(reinterpret_cast<char*>(head), sizeof(head))) return {};  // the library reports it
  // head[3] is widened before the shift by 24, so that shift stays in unsigned arithmetic.
  const std::uint32_t version = head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
  if (version != kEspeakDataVersion) return std::unexpected("espeak-ng-data is of another version");
  return {};
}

// --- The espeak data path ------------------------------------------------------------------

// A descriptor of this process on the data folder of the latest load, always the same number, so
// that one path names whichever folder was loaded last. Closed on exec: a child has its own.
struct EspeakSlot {
  // Serialises concurrent loads that replace the folder behind fd.
  std::mutex mutex;
  int fd = -1;
};

EspeakSlot& espeak_slot() {
  // A function-local static, built once on first use, even across threads.
  static EspeakSlot slot;
  return slot;
}

}  // namespace

std::expected<KokoroModelShape, std::string> check_kokoro_files(const fs::path& model_dir) {
  // Metadata comes first because the voices.bin size check needs the model's shape; the first
  // fault found is returned.
  const auto metadata = read_onnx_metadata(model_dir / "model.int8.onnx");
  if (!metadata) return std::unexpected("model.int8.onnx is not an ONNX model");
  auto shape = model_shape(*metadata);
  if (!shape) return shape;
  if (auto voices = check_voices(model_dir / "voices.bin", *shape); !voices) return std::unexpected(voices.error());
  if (auto tokens = check_tokens(model_dir / "tokens.txt"); !tokens) return std::unexpected(tokens.error());
  if (auto espeak = check_espeak_data(model_dir / "espeak-ng-data"); !espeak) return std::unexpected(espeak.error());
  return shape;
}

std::string kokoro_espeak_data_path(const fs::path& data_dir) {
  const std::string plain = to_utf8_lossy(data_dir.native());
  // O_PATH takes a handle on the folder without opening it for reading.
  const int opened = ::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return plain;  // the library reports the folder as it was given
  auto& slot = espeak_slot();
  const std::lock_guard hold(slot.mutex);
  // The first load's descriptor becomes the slot. Each later load is moved onto that same number
  // by dup3, which swaps folders in one step, so the path never changes. For example, the first
  // load gets fd 7, giving "/proc/self/fd/7"; a later load opened as 9 is moved to 7, and 9 is
  // closed.
  if (slot.fd < 0) {
    slot.fd = opened;
  } else {
    const int moved = ::dup3(opened, slot.fd, O_CLOEXEC);
    ::close(opened);
    // When the move fails, the slot still holds the earlier folder, so the caller gets the plain
    // path instead.
    if (moved < 0) return plain;
  }
  // /proc/self/fd/N resolves to the folder the descriptor holds; without /proc the folder itself.
  const std::string through = fmt::format("/proc/self/fd/{}", slot.fd);
  // If /proc is not mounted or the folder has no phontab, the plain path is used.
  if (::access((through + "/phontab").c_str(), F_OK) != 0) return plain;
  return through;
}

}  // namespace core
