#include "core/kokoro_chinese_fst.h"

#include <fst/fstlib.h>

#include <fstream>
#include <mutex>

namespace core::fst_rules {

struct Rule {
  fst::StdConstFst fst;
};

void RuleDeleter::operator()(const Rule* rule) const { delete rule; }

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

// Reads by the type the header names rather than through OpenFst's type registry: the window
// library's copy of the registry, opened with RTLD_LOCAL, is not the one libfst registers into.
std::unique_ptr<fst::StdFst> read_fst(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  fst::FstHeader header;
  if (!in || !header.Read(in, path, true)) return nullptr;
  const fst::FstReadOptions options(path);
  if (header.FstType() == "vector") return std::unique_ptr<fst::StdFst>(fst::StdVectorFst::Read(in, options));
  if (header.FstType() == "const") return std::unique_ptr<fst::StdFst>(fst::StdConstFst::Read(in, options));
  return nullptr;
}

}  // namespace

RulePtr read_rule(const std::string& path) {
  make_errors_recoverable();
  try {
    const auto read = read_fst(path);
    if (!read || read->Properties(fst::kError, false) != 0) return nullptr;
    return RulePtr(new Rule{fst::StdConstFst(*read)});
  } catch (...) {  // a corrupt file can ask for more memory than there is
    return nullptr;
  }
}

std::optional<std::string> rewrite(const Rule& rule, std::string_view text) {
  fst::StdVectorFst composed;
  fst::Compose(byte_string(text), rule.fst, &composed);
  fst::StdVectorFst best;
  fst::ShortestPath(composed, &best, 1);
  if (best.Properties(fst::kError, false) != 0 || best.Start() == fst::kNoStateId) return std::nullopt;
  std::string out;
  if (!fst::StringPrinter<fst::StdArc>(fst::TokenType::BYTE)(best, &out)) return std::nullopt;
  return out;
}

}  // namespace core::fst_rules
