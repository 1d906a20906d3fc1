// The Chinese rules module: OpenFst behind the C table of kokoro_chinese_fst.h.
#include "core/kokoro/chinese_fst.h"

#include <fst/fstlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct VosselChineseRule {
  fst::StdConstFst fst;
};

namespace {

// OpenFst ends the process on a malformed transducer unless told to mark the result bad instead.
void make_errors_recoverable() {
  static std::once_flag once;
  std::call_once(once, [] { FLAGS_fst_error_fatal = false; });
}

// The text as a linear transducer over its bytes (labels 1-255), the form the rules take.
fst::StdVectorFst byte_string(std::string_view text) {
  fst::StdVectorFst out;
  out.ReserveStates(static_cast<fst::StdArc::StateId>(text.size() + 1));
  auto state = out.AddState();
  out.SetStart(state);
  for (const char c : text) {
    const auto next = out.AddState();
    const auto label = static_cast<fst::StdArc::Label>(static_cast<unsigned char>(c));
    out.AddArc(state, fst::StdArc(label, label, fst::StdArc::Weight::One(), next));
    state = next;
  }
  out.SetFinal(state, fst::StdArc::Weight::One());
  return out;
}

// Reads by the type the header names rather than through OpenFst's type registry, which would
// depend on which copy of the registry the reading code sees.
std::unique_ptr<fst::StdFst> read_fst(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  fst::FstHeader header;
  if (!in || !header.Read(in, path, true)) return nullptr;
  const fst::FstReadOptions options(path);
  if (header.FstType() == "vector") return std::unique_ptr<fst::StdFst>(fst::StdVectorFst::Read(in, options));
  if (header.FstType() == "const") return std::unique_ptr<fst::StdFst>(fst::StdConstFst::Read(in, options));
  return nullptr;
}

VosselChineseRule* read_rule(const char* path) {
  make_errors_recoverable();
  try {
    const auto read = read_fst(path);
    if (!read || read->Properties(fst::kError, false) != 0) return nullptr;
    return new VosselChineseRule{fst::StdConstFst(*read)};
  } catch (...) {  // a corrupt file can ask for more memory than there is
    return nullptr;
  }
}

void free_rule(VosselChineseRule* rule) { delete rule; }

char* rewrite(const VosselChineseRule* rule, const char* text, size_t size, size_t* out_size) {
  try {
    fst::StdVectorFst composed;
    fst::Compose(byte_string(std::string_view(text, size)), rule->fst, &composed);
    fst::StdVectorFst best;
    fst::ShortestPath(composed, &best, 1);
    if (best.Properties(fst::kError, false) != 0 || best.Start() == fst::kNoStateId) return nullptr;
    std::string out;
    if (!fst::StringPrinter<fst::StdArc>(fst::TokenType::BYTE)(best, &out)) return nullptr;
    auto* copy = static_cast<char*>(std::malloc(out.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, out.data(), out.size());
    copy[out.size()] = '\0';
    *out_size = out.size();
    return copy;
  } catch (...) {
    return nullptr;
  }
}

void free_text(char* text) { std::free(text); }

constexpr VosselChineseRulesApi kApi = {read_rule, free_rule, rewrite, free_text};

}  // namespace

extern "C" const VosselChineseRulesApi* vossel_chinese_rules_api(void) { return &kApi; }
