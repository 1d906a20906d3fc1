#include "core/kokoro/japanese.h"

#include <dlfcn.h>
#include <mecab.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace core {
namespace fs = std::filesystem;

namespace {

// libmecab is opened on the first Japanese text rather than linked: linking it costs every start
// of the program a few milliseconds, and only Japanese voices need it.
struct MecabLibrary {
  mecab_model_t* (*model_new)(int, char**);
  void (*model_destroy)(mecab_model_t*);
  mecab_t* (*model_new_tagger)(mecab_model_t*);
  void (*destroy)(mecab_t*);
  mecab_lattice_t* (*model_new_lattice)(mecab_model_t*);
  void (*lattice_destroy)(mecab_lattice_t*);
  void (*lattice_set_sentence2)(mecab_lattice_t*, const char*, std::size_t);
  int (*parse_lattice)(mecab_t*, mecab_lattice_t*);
  const mecab_node_t* (*lattice_get_bos_node)(mecab_lattice_t*);
  const char* (*lattice_get_sentence)(mecab_lattice_t*);
  const char* (*lattice_strerror)(mecab_lattice_t*);
  const char* (*strerror)(mecab_t*);
};

template <typename F>
bool bind(void* handle, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(handle, name));
  return function != nullptr;
}

std::expected<MecabLibrary, std::string> open_mecab() {
  void* handle = ::dlopen("libmecab.so.2", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(std::string(::dlerror()));
  MecabLibrary lib{};
  const bool bound = bind(handle, "mecab_model_new", lib.model_new) &&
                     bind(handle, "mecab_model_destroy", lib.model_destroy) &&
                     bind(handle, "mecab_model_new_tagger", lib.model_new_tagger) &&
                     bind(handle, "mecab_destroy", lib.destroy) &&
                     bind(handle, "mecab_model_new_lattice", lib.model_new_lattice) &&
                     bind(handle, "mecab_lattice_destroy", lib.lattice_destroy) &&
                     bind(handle, "mecab_lattice_set_sentence2", lib.lattice_set_sentence2) &&
                     bind(handle, "mecab_parse_lattice", lib.parse_lattice) &&
                     bind(handle, "mecab_lattice_get_bos_node", lib.lattice_get_bos_node) &&
                     bind(handle, "mecab_lattice_get_sentence", lib.lattice_get_sentence) &&
                     bind(handle, "mecab_lattice_strerror", lib.lattice_strerror) &&
                     bind(handle, "mecab_strerror", lib.strerror);
  if (!bound) return std::unexpected("libmecab.so.2 lacks the functions of its C interface");
  return lib;
}

// The process's table, opened once; it stays open for the life of the process.
const std::expected<MecabLibrary, std::string>& mecab() {
  static const auto library = open_mecab();
  return library;
}

}  // namespace

// The model and tagger are safe to share between threads; each text gets a lattice of its own.
// The tagger is released before the model it came from.
struct JapaneseReader {
  explicit JapaneseReader(const MecabLibrary& library) : lib(library) {}
  const MecabLibrary& lib;
  mecab_model_t* model = nullptr;
  mecab_t* tagger = nullptr;
  JapaneseReader(const JapaneseReader&) = delete;
  JapaneseReader& operator=(const JapaneseReader&) = delete;
  ~JapaneseReader() {
    if (tagger != nullptr) lib.destroy(tagger);
    if (model != nullptr) lib.model_destroy(model);
  }
};

namespace {

// The IPA dictionary's features: part of speech (4), conjugation (2), base form, reading,
// pronunciation. An unknown word has the first seven only.
constexpr std::size_t kReadingField = 7;
constexpr std::size_t kPronunciationField = 8;

bool has_ideograph(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (is_ideograph(next_code_point(text, i))) return true;
  }
  return false;
}

std::optional<std::string_view> feature_field(std::string_view feature, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const auto comma = feature.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    feature.remove_prefix(comma + 1);
  }
  return feature.substr(0, feature.find(','));
}

// The pronunciation of a word the dictionary knows (its reading where it has no pronunciation).
std::optional<std::string_view> reading_of(const mecab_node_t& node) {
  if (node.stat != MECAB_NOR_NODE || node.feature == nullptr) return std::nullopt;
  for (const std::size_t index : {kPronunciationField, kReadingField}) {
    const auto field = feature_field(node.feature, index);
    if (field && !field->empty() && *field != "*" && !has_ideograph(*field)) return field;
  }
  return std::nullopt;
}

// Calls `word` for each word of the text with its byte range [start, end), and `gap` for the range
// between words (white space, which the analyser passes over).
template <typename Word, typename Gap>
std::expected<void, std::string> each_word(const JapaneseReader& reader, std::string_view text,
                                           Word&& word, Gap&& gap) {
  const auto& lib = reader.lib;
  const std::unique_ptr<mecab_lattice_t, void (*)(mecab_lattice_t*)> lattice(lib.model_new_lattice(reader.model),
                                                                           lib.lattice_destroy);
  if (!lattice) return std::unexpected("Could not read the Japanese text.");
  lib.lattice_set_sentence2(lattice.get(), text.data(), text.size());
  if (lib.parse_lattice(reader.tagger, lattice.get()) == 0) {
    return std::unexpected(
        fmt::format("Could not read the Japanese text: {}", lib.lattice_strerror(lattice.get())));
  }
  const char* base = lib.lattice_get_sentence(lattice.get());
  std::size_t done = 0;
  for (const mecab_node_t* node = lib.lattice_get_bos_node(lattice.get()); node != nullptr; node = node->next) {
    if (node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE) continue;
    const auto start = static_cast<std::size_t>(node->surface - base);
    if (start < done || start > text.size()) continue;
    const std::size_t end = start + std::min<std::size_t>(node->length, text.size() - start);
    gap(done, start);
    word(*node, start, end);
    done = end;
  }
  gap(done, text.size());
  return {};
}

// A single ideograph's own reading, or nothing when the dictionary has none.
std::string read_alone(const JapaneseReader& reader, std::string_view character) {
  std::string out;
  const auto read = each_word(
      reader, character,
      [&](const mecab_node_t& node, std::size_t start, std::size_t end) {
        if (start == 0 && end == character.size()) {
          if (const auto reading = reading_of(node)) out = *reading;
        }
      },
      [](std::size_t, std::size_t) {});
  return read ? out : std::string();
}

// Characters the dictionary gave no reading for: kept, but each ideograph read alone.
void append_unread(const JapaneseReader& reader, std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (is_ideograph(next_code_point(text, i))) {
      out += read_alone(reader, text.substr(start, i - start));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

}  // namespace

std::expected<std::shared_ptr<const JapaneseReader>, std::string> open_japanese_reader(
    const fs::path& dictionary_dir) {
  // An empty resource file: the user's ~/.mecabrc or $MECABRC must not change what is read.
  std::vector<std::string> args = {"mecab", "-r", "/dev/null", "-d", dictionary_dir.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  const auto& lib = mecab();
  if (!lib) {
    return std::unexpected(fmt::format(
        "Japanese voices need MeCab, which could not be loaded ({}). Install the Debian package libmecab2.",
        lib.error()));
  }
  auto reader = std::make_shared<JapaneseReader>(*lib);
  reader->model = lib->model_new(static_cast<int>(argv.size()), argv.data());
  if (reader->model != nullptr) reader->tagger = lib->model_new_tagger(reader->model);
  if (reader->model == nullptr || reader->tagger == nullptr) {
    return std::unexpected(fmt::format(
        "Japanese voices need MeCab's Japanese dictionary, which could not be opened in {} ({}). "
        "Install the Debian package mecab-ipadic-utf8.",
        to_utf8_lossy(dictionary_dir.native()), to_utf8_lossy(lib->strerror(nullptr))));
  }
  return reader;
}

std::expected<std::shared_ptr<const JapaneseReader>, std::string> japanese_reader() {
  static std::mutex mutex;
  static std::shared_ptr<const JapaneseReader> opened;
  const std::lock_guard hold(mutex);
  if (!opened) {
    auto reader = open_japanese_reader(fs::path(JAPANESE_DICTIONARY_DIR));
    if (!reader) return reader;
    opened = *reader;
  }
  return opened;
}

std::expected<std::string, std::string> japanese_kana_text(const JapaneseReader& reader,
                                                           std::string_view text) {
  // The analyser sees ASCII digits in their full-width form: the dictionary knows those as numbers,
  // so the counter after one is read as a counter ("3月" as サンガツ, not 3 and ツキ). A word of
  // digits alone goes on as the original ASCII digits, which the library reads as one number.
  std::string analysed;
  std::vector<std::size_t> source_at;  // the source offset of each analysed byte, and of the end
  analysed.reserve(text.size() * 3);
  source_at.reserve(text.size() * 3 + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      analysed += "\xEF\xBC";
      analysed += static_cast<char>(0x90 + (c - '0'));  // U+FF10 and on
      source_at.insert(source_at.end(), 3, i);
    } else {
      analysed += c;
      source_at.push_back(i);
    }
  }
  source_at.push_back(text.size());
  const auto source = [&](std::size_t start, std::size_t end) {
    return text.substr(source_at[start], source_at[end] - source_at[start]);
  };
  const auto only_digits = [](std::string_view part) {
    return !part.empty() && std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
  };

  std::string out;
  out.reserve(text.size());
  const auto read = each_word(
      reader, analysed,
      [&](const mecab_node_t& node, std::size_t start, std::size_t end) {
        const auto original = source(start, end);
        if (only_digits(original)) {
          out.append(original);
        } else if (const auto reading = reading_of(node)) {
          out += *reading;
        } else {
          append_unread(reader, original, out);
        }
      },
      [&](std::size_t start, std::size_t end) { append_unread(reader, source(start, end), out); });
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace core
