// Replays the library's Kokoro front end (sherpa-onnx 1.13.8) to count the tokens of each model
// run: the text as the library receives it, in the order the library handles it.
#include "core/kokoro_tokens.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"

extern char** environ;

namespace core {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHelperName = "vossel-espeak";
constexpr time_t kAnswerSeconds = 10;

// One clause as espeak read it: its IPA, and where in the text espeak stopped (npos at the end).
struct Clause {
  std::string ipa;
  std::size_t end = std::string::npos;
};

// Debian's espeak runs in a helper process (core/espeak_helper.cpp): it crashes on some texts that
// the library's own espeak reads. A helper that died is started again; a text it dies on twice gets
// no prediction.
class EspeakHelper {
 public:
  EspeakHelper(std::filesystem::path program, std::string data_path)
      : program_(std::move(program)), data_path_(std::move(data_path)) {}
  EspeakHelper(const EspeakHelper&) = delete;
  EspeakHelper& operator=(const EspeakHelper&) = delete;

  std::expected<void, std::string> start() {
    const std::lock_guard hold(mutex_);
    return start_locked();
  }

  // The clauses of `text` in `voice`; none when espeak does not know the voice.
  std::expected<std::vector<Clause>, std::string> read(std::string_view voice, std::string_view text) {
    // The voice (from the model's metadata, say) ends its request line; espeak knows none with breaks.
    if (voice.find_first_of("\t\r\n") != std::string_view::npos) return std::vector<Clause>{};
    const std::lock_guard hold(mutex_);
    if (in_ != nullptr && owner_ != ::getpid()) {
      // A forked copy of the program: the helper belongs to the parent, this copy starts its own.
      std::fclose(in_);
      in_ = nullptr;
      fd_ = pid_ = -1;
    }
    // A helper that died since (or dies on this text) is started again once.
    for (int attempt = 0;; ++attempt) {
      if (in_ == nullptr) {
        if (auto started = start_locked(); !started) return std::unexpected(started.error());
      }
      auto clauses = exchange(voice, text);
      if (clauses || attempt == 1) {
        if (!clauses) stop_locked();
        return clauses;
      }
      stop_locked();
    }
  }

 private:
  std::expected<void, std::string> start_locked() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return std::unexpected("no socket for espeak-ng");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    std::string program = program_.string();
    std::string data = data_path_;
    char* argv[] = {program.data(), data.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
      ::close(ends[0]);
      pid_ = -1;
      return std::unexpected(fmt::format("{} could not be started", program));
    }
    fd_ = ends[0];
    owner_ = ::getpid();
    // A helper that hangs is given up on, not waited for.
    const timeval timeout{kAnswerSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    in_ = ::fdopen(fd_, "r");
    std::string line;
    if (in_ == nullptr || !read_line(line) || line != "ok") {
      stop_locked();
      return std::unexpected(line.starts_with("error ") ? "espeak-ng could not start: " + line.substr(6)
                                                         : std::string("espeak-ng could not start"));
    }
    return {};
  }

  void stop_locked() {
    if (in_ != nullptr) std::fclose(in_);
    else if (fd_ >= 0) ::close(fd_);
    in_ = nullptr;
    fd_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // it may be hung; it is ours and is not used again
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  bool send_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  bool read_line(std::string& line) const {
    line.clear();
    for (int c; (c = std::fgetc(in_)) != EOF;) {
      if (c == '\n') return true;
      line += static_cast<char>(c);
    }
    return false;
  }

  std::expected<std::vector<Clause>, std::string> exchange(std::string_view voice, std::string_view text) {
    const auto lost = [] { return std::unexpected<std::string>("espeak-ng stopped"); };
    if (!send_all(fmt::format("{}\t{}\n", voice, text.size())) || !send_all(text)) return lost();
    std::vector<Clause> clauses;
    std::string line;
    while (read_line(line)) {
      if (line == "done" || line == "novoice") return line == "done" ? clauses : std::vector<Clause>{};
      std::size_t length = 0;
      long end = 0;
      if (std::sscanf(line.c_str(), "clause %zu %ld", &length, &end) != 2 || length > (64u << 20)) break;
      Clause clause;
      clause.ipa.resize(length);
      if (std::fread(clause.ipa.data(), 1, length, in_) != length) break;
      clause.end = end < 0 ? std::string::npos : static_cast<std::size_t>(end);
      clauses.push_back(std::move(clause));
    }
    return lost();
  }

  const std::filesystem::path program_;
  const std::string data_path_;
  std::mutex mutex_;
  pid_t pid_ = -1, owner_ = -1;
  int fd_ = -1;
  std::FILE* in_ = nullptr;
};

// The process's helper, started on the first data path as the library starts its own espeak. A
// helper that cannot be started at all is not tried again.
std::expected<EspeakHelper*, std::string> process_espeak(const std::string& data_path) {
  static std::mutex mutex;
  static std::optional<std::expected<EspeakHelper*, std::string>> started;
  const std::lock_guard hold(mutex);
  if (!started) {
    const auto folder = executable_dir();
    if (!folder) {
      started.emplace(std::unexpected("the program's folder is unknown"));
    } else {
      static EspeakHelper helper(*folder / kHelperName, data_path);
      if (auto up = helper.start(); up) started.emplace(&helper);
      else started.emplace(std::unexpected(std::move(up.error())));
    }
  }
  return *started;
}

EspeakHelper* started_espeak() {
  auto espeak = process_espeak({});
  return espeak ? *espeak : nullptr;
}

// --- characters -----------------------------------------------------------------------------

bool is_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that ends text[0, end) and where it starts.
std::pair<char32_t, std::size_t> previous_code_point(std::string_view text, std::size_t end) {
  std::size_t start = end;
  do {
    --start;
  } while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80);
  std::size_t i = start;
  return {next_code_point(text, i), start};
}

// The library's replacements, in its order: an ASCII colon becomes a comma, the full-width one a
// colon.
std::string replace_punctuation(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"\uFF0C", ","}, {":", ","}, {"\u3001", ","}, {"\uFF1B", ";"},
      {"\uFF1A", ":"}, {"\u3002", "."}, {"\uFF1F", "?"}, {"\uFF01", "!"},
  };
  std::string out(text);
  for (const auto& [from, to] : kPairs) {
    std::string next;
    next.reserve(out.size());
    for (std::size_t at = 0;;) {
      const auto found = out.find(from, at);
      next.append(out, at, found == std::string::npos ? std::string::npos : found - at);
      if (found == std::string::npos) break;
      next.append(to);
      at = found + from.size();
    }
    out = std::move(next);
  }
  return out;
}

// Every run of ASCII white space becomes one blank, as the library's "\\s+" does.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (const char c : text) {
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (space && in_run) continue;
    in_run = space;
    out += space ? ' ' : c;
  }
  return out;
}

bool is_lone_punctuation(std::string_view run) {
  static constexpr std::string_view kMarks[] = {";", ":", ",", ".",      "!",      "?",     "\u2014",
                                                "\u2026", "\"", "(", ")", "\u201C", "\u201D"};
  return std::find(std::begin(kMarks), std::end(kMarks), run) != std::end(kMarks);
}

// --- espeak clauses -------------------------------------------------------------------------

// What ends an espeak clause: the marks the library appends for it, and whether a sentence ends.
struct Terminator {
  std::u32string_view mark;
  bool sentence = false;
};

// By the character that espeak ended the clause on (its clause type from espeak's own table):
// only these types with no flag beside them get a mark appended.
Terminator terminator_of(char32_t c) {
  switch (c) {
    case '.': case 0x06D4: case 0xFE52: case 0xFF61:
      return {U".", true};
    case '?': case 0x037E: case 0x061F: case 0x2047: case 0xFE56:
      return {U"?", true};
    case '!': case 0x203C: case 0xFE57:
      return {U"!", true};
    case ',': case 0x055D: case 0x060C: case 0xFE50: case 0xFE51: case 0xFF64:
      return {U", ", false};
    case ':': case 0xFE55:
      return {U": ", false};
    case ';': case 0x0387: case 0x061B: case 0x204F: case 0x2013: case 0x2014: case 0x2E3A:
    case 0x2E3B: case 0xFE31: case 0xFE32: case 0xFE54:
      return {U"; ", false};
    // Full stops that need no space after them, and paragraph separators: a sentence, no mark.
    case 0x0589: case 0x0700: case 0x0964: case 0x0965: case 0x0DF4: case 0x0F0D: case 0x0F0E:
    case 0x10FB: case 0x1368: case 0x3002: case 0xFF01: case 0xFF0E: case 0xFF1F:
      return {U"", true};
    default:
      return {U"", false};
  }
}

// How espeak ended the clause that stops at byte `end` of `text`. Before the last clause espeak
// has read one character of the next one (it holds it for the next call), so that one is left
// out; the last clause ends the sentence unless it ends on a mark of its own.
Terminator clause_terminator(std::string_view text, std::size_t end, bool last) {
  if (!last && end > 0) end = previous_code_point(text, end).second;
  char32_t c = 0;
  while (end > 0) {
    const auto [code, start] = previous_code_point(text, end);
    if (!is_space(code)) {
      c = code;
      break;
    }
    end = start;
  }
  if (c == '.') {
    std::size_t dots = 0;
    for (std::size_t i = end; i > 0 && text[i - 1] == '.'; --i) ++dots;
    if (dots >= 3) c = 0x2026;  // three dots read as an ellipsis: no mark, no sentence end
  } else if (c == '?' || c == '!') {
    // A run like "?!" counts by its first mark.
    for (std::size_t i = end; i > 0 && (text[i - 1] == '?' || text[i - 1] == '!'); --i) c = text[i - 1];
  }
  Terminator terminator = terminator_of(c);
  if (last && terminator.mark.empty()) terminator.sentence = true;
  return terminator;
}

// espeak's IPA of one clause as the library's phonemizer hands it on: decomposed, Brazilian "c"
// read as "k", and the (lang) flags around words of another language dropped.
void add_clause_phonemes(const char* ipa, bool pt_br, std::u32string& sentence) {
  gchar* decomposed = g_utf8_normalize(ipa, -1, G_NORMALIZE_NFD);
  if (decomposed == nullptr) return;
  const std::string_view text(decomposed);
  bool in_flag = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (pt_br && c == 'c') c = 'k';
    if (in_flag) {
      in_flag = c != ')';
    } else if (c == '(') {
      in_flag = true;
    } else {
      sentence += c;
    }
  }
  g_free(decomposed);
}

std::size_t surcharge_of(std::string_view text, std::string_view lang) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) total += kokoro_surcharge(next_code_point(text, i), lang);
  return total;
}

// The library's cut of one sentence: a new vector before a symbol once one holds the model's
// limit less one, and "." brings a blank with it unchecked.
void cut_sentence(const KokoroTokenPredictor& predictor, std::u32string_view phonemes, std::size_t surcharge,
                  std::vector<KokoroRun>& out) {
  std::size_t size = 1;
  for (const char32_t c : phonemes) {
    if (!predictor.symbols.contains(c)) continue;
    if (size + 1 > predictor.max_tokens) {
      out.push_back({size + 1, surcharge});
      size = 1;
    }
    size += c == '.' ? 2 : 1;
  }
  out.push_back({size + 1, surcharge});
}

// The run as Debian's espeak is given it (see kokoro_hidden_from_espeak).
std::string for_debian_espeak(std::string_view run) {
  std::string out;
  out.reserve(run.size());
  for (std::size_t i = 0; i < run.size();) {
    const std::size_t start = i;
    const char32_t c = next_code_point(run, i);
    if (kokoro_hidden_from_espeak(c)) {
      out.append(i - start, ' ');  // the same length keeps the places in the run
    } else {
      out.append(run.substr(start, i - start));
    }
  }
  return out;
}

// One run of text that is not Chinese, read by espeak clause by clause; sentences end where espeak
// says they do.
std::expected<void, std::string> espeak_run(const KokoroTokenPredictor& predictor, std::string_view original,
                                            std::string_view voice, std::string_view lang,
                                            std::vector<KokoroRun>& out) {
  const std::string run = for_debian_espeak(original);
  EspeakHelper* espeak = started_espeak();
  if (espeak == nullptr) return std::unexpected("espeak-ng is not started");
  const auto clauses = espeak->read(voice, run);
  if (!clauses) return std::unexpected(clauses.error());
  const bool pt_br = voice == "pt-br";
  std::u32string sentence;
  bool open = false;
  std::size_t surcharge = 0, begin = 0;
  for (const auto& clause : *clauses) {
    const bool last = clause.end == std::string::npos;
    const std::size_t end = last ? run.size() : clause.end;
    if (end < begin || end > run.size()) return std::unexpected("espeak-ng lost its place in the text");
    if (!open) {
      sentence.clear();
      surcharge = 0;
      open = true;
    }
    add_clause_phonemes(clause.ipa.c_str(), pt_br, sentence);
    surcharge += surcharge_of(original.substr(begin, end - begin), lang);
    begin = end;
    const Terminator terminator = clause_terminator(run, end, last);
    sentence += terminator.mark;
    if (terminator.sentence) {
      cut_sentence(predictor, sentence, surcharge, out);
      open = false;
    }
  }
  if (open) cut_sentence(predictor, sentence, surcharge, out);
  return {};
}

// --- Chinese --------------------------------------------------------------------------------

constexpr std::size_t kLongestSearch = 10;  // the library's phrase search length

// A run of ideographs: the longest lexicon word at each place (of two characters or more, else the
// one character), unknown characters skipped, vectors cut before the model's limit less its pads.
void chinese_run(const KokoroTokenPredictor& predictor, std::string_view run, std::vector<KokoroRun>& out) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < run.size(); i += utf8_sequence_length(run, i)) starts.push_back(i);
  starts.push_back(run.size());
  const std::size_t count = starts.size() - 1;
  const std::size_t longest = std::min(kLongestSearch, predictor.zh_longest);
  std::size_t size = 1;
  for (std::size_t i = 0; i < count;) {
    std::size_t tokens = 0, next = i + 1;
    for (std::size_t last = std::min(i + longest - 1, count - 1); last > i; --last) {
      const auto found = predictor.zh_words.find(run.substr(starts[i], starts[last + 1] - starts[i]));
      if (found != predictor.zh_words.end()) {
        tokens = found->second;
        next = last + 1;
        break;
      }
    }
    if (next == i + 1) {
      const auto found = predictor.zh_words.find(run.substr(starts[i], starts[i + 1] - starts[i]));
      tokens = found == predictor.zh_words.end() ? 0 : found->second;
    }
    i = next;
    if (tokens == 0) continue;
    if (size + tokens > predictor.max_tokens - 2) {
      out.push_back({size + 1, 0});
      size = 1;
    }
    size += tokens;
  }
  if (size > 1) out.push_back({size + 1, 0});
}

// The library's merge: a vector of at most 12 tokens joins the one before when the two hold fewer
// than 50 together, or when it has fewer than 5, whatever the size of the one before.
void merge_run(std::vector<KokoroRun>& runs, const KokoroRun& run) {
  if (run.tokens > 12 || runs.empty()) {
    runs.push_back(run);
    return;
  }
  auto& last = runs.back();
  if (last.tokens + run.tokens < 50 || run.tokens < 5) {
    last.tokens += run.tokens - 2;
    last.surcharge += run.surcharge;
  } else {
    runs.push_back(run);
  }
}

// --- the folder's files ---------------------------------------------------------------------

std::expected<void, std::string> read_symbols(const fs::path& path, KokoroTokenPredictor& predictor) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("tokens.txt cannot be read");
  std::string line;
  while (std::getline(in, line)) {
    const auto fields = ascii_fields(line);
    if (fields.size() == 1) predictor.symbols.insert(U' ');  // a lone id is the blank
    if (fields.size() != 2 || count_code_points(fields[0]) != 1) continue;
    std::size_t i = 0;
    predictor.symbols.insert(next_code_point(fields[0], i));
  }
  if (in.bad()) return std::unexpected("tokens.txt cannot be read");
  return {};
}

// Words whose every token is a symbol, the first line of a word winning, as the library keeps them.
std::expected<void, std::string> read_zh_words(const fs::path& path, KokoroTokenPredictor& predictor) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("lexicon-zh.txt cannot be read");
  std::string line;
  while (std::getline(in, line)) {
    const auto fields = ascii_fields(line);
    if (fields.empty()) continue;
    std::string word(fields[0]);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    if (predictor.zh_words.contains(word)) continue;
    bool known = true;
    for (std::size_t f = 1; f < fields.size() && known; ++f) {
      std::size_t i = 0;
      known = count_code_points(fields[f]) == 1 && predictor.symbols.contains(next_code_point(fields[f], i));
    }
    const std::size_t tokens = known ? fields.size() - 1 : 0;
    if (tokens == 0 && word != "\u5463") continue;
    predictor.zh_longest = std::max(predictor.zh_longest, count_code_points(word));
    predictor.zh_words.emplace(std::move(word), tokens);
  }
  if (in.bad()) return std::unexpected("lexicon-zh.txt cannot be read");
  return {};
}

}  // namespace

std::expected<std::shared_ptr<const KokoroTokenPredictor>, std::string> load_kokoro_token_predictor(
    const fs::path& model_dir, const std::string& espeak_data_path, std::size_t max_tokens,
    std::string default_voice) {
  if (max_tokens < 3) return std::unexpected("the model's limit is too small");
  if (auto espeak = process_espeak(espeak_data_path); !espeak) return std::unexpected(espeak.error());
  auto predictor = std::make_shared<KokoroTokenPredictor>();
  predictor->max_tokens = max_tokens;
  predictor->default_voice = default_voice.empty() ? std::string("en-us") : std::move(default_voice);
  if (auto read = read_symbols(model_dir / "tokens.txt", *predictor); !read) return std::unexpected(read.error());
  if (auto read = read_zh_words(model_dir / "lexicon-zh.txt", *predictor); !read) return std::unexpected(read.error());
  return predictor;
}

std::expected<std::vector<KokoroRun>, std::string> predict_kokoro_runs(const KokoroTokenPredictor& predictor,
                                                                       std::string_view text,
                                                                       std::string_view lang) {
  if (!is_valid_utf8(text)) return std::unexpected("the text is not UTF-8");
  const std::string replaced = collapse_spaces(replace_punctuation(text));
  const std::string_view voice = lang.empty() ? std::string_view(predictor.default_voice) : lang;
  std::vector<KokoroRun> runs, pieces;
  for (std::size_t at = 0; at < replaced.size();) {
    std::size_t end = at, probe = at;
    const bool chinese = is_ideograph(next_code_point(replaced, probe));
    while (end < replaced.size()) {
      std::size_t next = end;
      if (is_ideograph(next_code_point(replaced, next)) != chinese) break;
      end = next;
    }
    const std::string run = replaced.substr(at, end - at);
    at = end;
    pieces.clear();
    if (chinese) {
      chinese_run(predictor, run, pieces);
    } else if (is_lone_punctuation(run)) {
      pieces.push_back({3, 0});
    } else if (auto read = espeak_run(predictor, run, voice, lang, pieces); !read) {
      return std::unexpected(read.error());
    }
    for (const auto& piece : pieces) merge_run(runs, piece);
  }
  return runs;
}

bool kokoro_runs_fit(const std::vector<KokoroRun>& runs, std::size_t max_tokens) {
  const std::size_t limit = max_tokens + 1;
  return std::all_of(runs.begin(), runs.end(), [&](const KokoroRun& run) {
    return run.tokens + run.surcharge + KOKORO_TOKEN_MARGIN <= limit;
  });
}

}  // namespace core
