/*
 * Checks bridge::parse_manifest, find_model_files and load_manifest against literal JSON text. The
 * tests cover reading every field, lookup by exact map keys, later duplicate map keys winning, the
 * object and positional record forms, and the exact error text for invalid documents and
 * unreadable files. family() builds one bridge record in object form, so a case varies only its
 * models or extra keys. Every parse error is expected behind the shared prefix.
 */
#include "bridge/manifest.h"

#include <gtest/gtest.h>

#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// One family in object form; `extra` is spliced in before the closing brace.
std::string family(const std::string& id, const std::string& models = R"({"m":{"repoID":"r"}})",
                 const std::string& extra = "") {
  // The fixed text sets every column number quoted in RefusesInvalidDocuments; changing a field
  // here shifts those expected columns.
  return R"({"id":")" + id + R"(","name":"N","script":"s.py","scriptVersion":"1","runtimePackage":"p",)"
         R"("pipPackages":["a"],"warmupImports":[],"models":)" + models + extra + "}";
}

// Parse errors, including those reached through load_manifest, start with this prefix; read
// failures start with "could not read" instead.
const char* const prefix = "bridges/manifest.json is not valid: ";

TEST(Manifest, ReadsEveryField) {
  const auto manifest = bridge::parse_manifest(
      R"({"bridges":{"qwen3":{"id":"qwen3","name":"Qwen3-TTS","script":"qwen3/server.py",)"
      R"("scriptVersion":"3","runtimePackage":"qwen-tts","pipPackages":["qwen-tts==0.1","soundfile"],)"
      R"("warmupImports":["qwen_tts"],"models":{"qwen3-base":{"repoID":"Qwen/Base","revision":"abc",)"
      R"("allowPatterns":["*.json","*.safetensors"]},"qwen3-voice-design":{"repoID":"Qwen/VD"}}}}})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  // Lookup takes the family's map key and the model's map key and gives both the family record
  // (spec) and the model's file record (files).
  const auto found = bridge::find_model_files(*manifest, "qwen3", "qwen3-base");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->spec->id, "qwen3");
  EXPECT_EQ(found->spec->name, "Qwen3-TTS");
  EXPECT_EQ(found->spec->script, "qwen3/server.py");
  EXPECT_EQ(found->spec->scriptVersion, "3");
  EXPECT_EQ(found->spec->runtimePackage, "qwen-tts");
  EXPECT_EQ(found->spec->pipPackages, (std::vector<std::string>{"qwen-tts==0.1", "soundfile"}));
  EXPECT_EQ(found->spec->warmupImports, (std::vector<std::string>{"qwen_tts"}));
  EXPECT_EQ(found->files->repoID, "Qwen/Base");
  EXPECT_EQ(found->files->revision, "abc");
  EXPECT_EQ(found->files->allowPatterns, (std::vector<std::string>{"*.json", "*.safetensors"}));
  const auto other = bridge::find_model_files(*manifest, "qwen3", "qwen3-voice-design");
  ASSERT_TRUE(other.has_value());
  // Absent revision and allowPatterns come back as nullopt rather than as empty values.
  EXPECT_EQ(other->files->revision, std::nullopt);
  EXPECT_EQ(other->files->allowPatterns, std::nullopt);
}

TEST(Manifest, LooksUpByExactKeys) {
  // The map key "chatterbox" differs from the record's id "cb-env", which shows which of the two
  // lookup uses.
  const auto manifest = bridge::parse_manifest(R"({"bridges":{"chatterbox":)" + family("cb-env") + "}}");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  // Found by its key; the record keeps its own id.
  ASSERT_TRUE(bridge::find_model_files(*manifest, "chatterbox", "m").has_value());
  EXPECT_EQ(bridge::find_model_files(*manifest, "chatterbox", "m")->spec->id, "cb-env");
  // Lookup goes by map key, not id, and is exact: case, trailing spaces and unknown model keys all
  // miss.
  EXPECT_FALSE(bridge::find_model_files(*manifest, "cb-env", "m").has_value());
  EXPECT_FALSE(bridge::find_model_files(*manifest, "Chatterbox", "m").has_value());
  EXPECT_FALSE(bridge::find_model_files(*manifest, "chatterbox", "M").has_value());
  EXPECT_FALSE(bridge::find_model_files(*manifest, "chatterbox ", "m").has_value());
  EXPECT_FALSE(bridge::find_model_files(*manifest, "chatterbox", "other").has_value());
}

TEST(Manifest, LaterMapEntriesWin) {
  // The duplicate map keys "b" and "m" are accepted, and the later entry replaces the earlier at
  // both levels. An explicit null revision reads as absent, while an empty allowPatterns stays
  // present but empty.
  const auto manifest = bridge::parse_manifest(
      R"({"bridges":{"b":)" + family("first") + R"(,"b":)" +
      family("second", R"({"m":{"repoID":"old"},"m":{"repoID":"new","revision":null,"allowPatterns":[]}})") + "}}");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  const auto found = bridge::find_model_files(*manifest, "b", "m");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->spec->id, "second");
  EXPECT_EQ(found->files->repoID, "new");
  EXPECT_EQ(found->files->revision, std::nullopt);
  ASSERT_TRUE(found->files->allowPatterns.has_value());
  EXPECT_TRUE(found->files->allowPatterns->empty());
}

TEST(Manifest, AcceptsTheEdgeForms) {
  const std::string cases[] = {
      R"({"bridges":{}})",
      " \r\n\t{\"bridges\":{}}\n\n",
      // Positional records: the root, a family of eight values, a file record of three.
      R"([{"b":["i","n","s","1","p",[],[],{"m":["r",null,null]}]}])",
      // Extra keys, whatever they hold.
      R"({"x":{"y":[1,2,{"z":null}]},"bridges":{"b":)" + family("i", R"({"m":{"repoID":"r","k":[true]}})", R"(,"e":1.5)") +
          R"(},"n":-3})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto manifest = bridge::parse_manifest(text);
    EXPECT_TRUE(manifest.has_value()) << manifest.error();
  }
  EXPECT_TRUE(bridge::parse_manifest(R"({"bridges":{}})")->bridges.empty());
  const auto positional = bridge::parse_manifest(cases[2]);
  // In the positional form a file record's first value is its repoID.
  EXPECT_EQ(bridge::find_model_files(*positional, "b", "m")->files->repoID, "r");
}

TEST(Manifest, RefusesInvalidDocuments) {
  // A complete record except for pipPackages, for the missing-field case.
  const std::string no_pip = R"({"id":"i","name":"n","script":"s","scriptVersion":"1","runtimePackage":"p",)"
                             R"("warmupImports":[],"models":{}})";
  // Errors quote line and column. A leading byte-order mark, comments, single quotes and trailing
  // commas are refused. A repeated field inside one record is an error, unlike repeated map keys.
  // Positional records need exactly eight or three values, and an extra value is reported as
  // trailing characters.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{\"bridges\":{}}", "expected value at line 1 column 1"},
      {R"({"bridges":{}} x)", "trailing characters at line 1 column 16"},
      {R"({"bridges":{},})", "trailing comma at line 1 column 15"},
      {R"({"bridges":{}, // note
})", "key must be a string at line 1 column 16"},
      {R"({'bridges':{}})", "key must be a string at line 1 column 2"},
      {R"({"bridges":{"b":{"id":"unterminated}})", "EOF while parsing a string at line 1 column 37"},
      {R"("bridges")", R"(invalid type: string "bridges", expected struct Manifest at line 1 column 9)"},
      {"null", "invalid type: null, expected struct Manifest at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Manifest with 1 element at line 1 column 2"},
      {"[{},{}]", "trailing characters at line 1 column 5"},
      {"{}", "missing field `bridges` at line 1 column 2"},
      {R"({"bridges":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
      {R"({"bridges":{"b":"x"}})", R"(invalid type: string "x", expected struct BridgeSpec at line 1 column 19)"},
      {R"({"bridges":{"b":)" + family("i", R"({"m":7})") + "}}",
       "invalid type: integer `7`, expected struct ModelFiles at line 1 column 148"},
      {R"({"bridges":{"b":)" + family("i", "[]") + "}}", "invalid type: sequence, expected a map at line 1 column 142"},
      {R"({"bridges":{"b":{"id":"a","id":"a"}}})", "duplicate field `id` at line 1 column 30"},
      {R"({"bridges":{"b":)" + no_pip + "}}", "missing field `pipPackages` at line 1 column 122"},
      {R"({"bridges":{"b":{"id":"i","scriptVersion":"1"}}})", "missing field `name` at line 1 column 46"},
      {R"({"bridges":{"b":{"id":"i","name":"n","script":"s","scriptVersion":2}}})",
       "invalid type: integer `2`, expected a string at line 1 column 67"},
      {R"({"bridges":{"b":{"id":null}}})", "invalid type: null, expected a string at line 1 column 26"},
      {R"({"bridges":{"b":{"id":"i","name":"n","script":"s","scriptVersion":"1","runtimePackage":"p","pipPackages":"a"}}})",
       R"(invalid type: string "a", expected a sequence at line 1 column 108)"},
      {R"({"bridges":{"b":{"id":"i","name":"n","script":"s","scriptVersion":"1","runtimePackage":"p","pipPackages":[1]}}})",
       "invalid type: integer `1`, expected a string at line 1 column 107"},
      {R"({"bridges":{"b":)" + family("i", R"({"m":{"repoID":"r","revision":3}})") + "}}",
       "invalid type: integer `3`, expected a string at line 1 column 173"},
      {R"({"bridges":{"b":)" + family("i", R"({"m":{"repoID":null}})") + "}}",
       "invalid type: null, expected a string at line 1 column 161"},
      {R"({"bridges":{"b":)" + family("i", R"({"m":["r"]})") + "}}",
       "invalid length 1, expected struct ModelFiles with 3 elements at line 1 column 152"},
      {R"({"bridges":{"b":)" + family("i", R"({"m":["r",null,null,null]})") + "}}", "trailing characters at line 1 column 163"},
      {R"({"bridges":{"b":["i","n","s","1","p",[],[]]}})",
       "invalid length 7, expected struct BridgeSpec with 8 elements at line 1 column 43"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto manifest = bridge::parse_manifest(c.text);
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error(), prefix + c.message);
  }
}

// Read failures quote the system's message with its error number, and the text names the path.
TEST(Manifest, LoadReportsUnreadableFiles) {
  TempDir dir;
  const fs::path path = dir.path() / "bridges" / "manifest.json";
  const auto missing = bridge::load_manifest(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "could not read " + path.string() + ": No such file or directory (os error 2)");

  // An invalid byte in the file fails at reading, before any JSON parsing.
  test_support::write_file(path, "{\"bridges\":{\"b\":{\"id\":\"\xFF\"}}}");
  const auto not_utf8 = bridge::load_manifest(path);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error(), "could not read " + path.string() + ": stream did not contain valid UTF-8");

  // A leading byte-order mark passes the read and then fails in the parser with the same text
  // parse_manifest gives.
  test_support::write_file(path, "\xEF\xBB\xBF{\"bridges\":{}}");
  EXPECT_EQ(bridge::load_manifest(path).error(), std::string(prefix) + "expected value at line 1 column 1");

  test_support::write_file(path, "{\"bridges\":{}}");
  EXPECT_TRUE(bridge::load_manifest(path).has_value());

  fs::remove(path);
  // A folder in place of the file fails at reading with error 21.
  fs::create_directory(path);
  EXPECT_EQ(bridge::load_manifest(path).error(), "could not read " + path.string() + ": Is a directory (os error 21)");
}

}  // namespace
