/*
 * Checks the bridge wire protocol from both ends. It covers how a bridge spec, a model id and its
 * files become the JSON install and generate bodies, how a generate reply and its base64 WAV audio
 * are read or refused, and how install progress lines are parsed. Most tests are tables of cases
 * run in a loop under SCOPED_TRACE, so a failure names its row. Bodies are compared as text from
 * body_text, which pins key order as well as values. Error cases compare exact message text, so
 * any change in a reader's wording breaks them.
 */
#include "bridge/protocol.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using bridge::BridgeSpec;
using bridge::GenerateInputs;
using bridge::ModelFiles;

// Builds a spec whose only set field is the bridge id, which is all these request tests vary; the
// request builders choose which members to send from it.
BridgeSpec spec_with_id(std::string id) {
  BridgeSpec spec;
  spec.id = std::move(id);
  return spec;
}

// Repository, revision and two allow patterns are all set, so tests can see which of them a bridge
// keeps or drops.
const ModelFiles full_files{"org/repo", "abc123", std::vector<std::string>{"*.json", "b/*"}};

// Standard base64 with '=' padding, written here so the audio tests do not depend on the decoder
// under test. Each group of up to three bytes gives four characters. For a final group of two
// bytes, n is 2, three symbols are emitted and one '=' follows, so 44 bytes end in one '=' and 45
// bytes in none.
std::string base64_of(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // n is 3 for every full group and 1 or 2 only for a short final group.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    // Missing bytes of a short final group are shifted in as zero, so the 24-bit group is always
    // complete before it is cut into 6-bit symbols.
    for (std::size_t k = 0; k < 3; ++k) bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    // The test k <= n emits n + 1 symbols; the remaining slots of the four become padding.
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// ---- Requests -----------------------------------------------------------------------------------

TEST(BridgeRequest, LanguageArgumentPerModel) {
  // Each row is model, language as sent and the argument expected. Chatterbox maps trimmed whole
  // names to short codes and drops what it cannot map. The qwen3 models pass the trimmed name.
  // Omnivoice drops a trailing parenthesised part, and the doubled and double-space rows pin
  // exactly how much is dropped. Other models get no argument, and model names match
  // case-sensitively.
  const struct {
    const char* model;
    std::optional<std::string> language;
    std::optional<std::string> expected;
  } cases[] = {
      {"chatterbox", " French ", "fr"},
      {"chatterbox", "English (US)", "en"},
      {"chatterbox", "English (UK)", "en"},
      {"chatterbox", "Chinese", "zh"},
      {"chatterbox", "english", std::nullopt},
      {"chatterbox", "Portuguese (Brazil)", std::nullopt},
      {"chatterbox-turbo", "English (US)", std::nullopt},
      {"spark", "English", std::nullopt},
      {"breeze-tts-2", "Chinese", std::nullopt},
      {"Chatterbox", "French", std::nullopt},
      {"qwen3-base", "English (US)", "English (US)"},
      {"qwen3-voice-design", "  Chinese  ", "Chinese"},
      {"omnivoice", "English (UK)", "English"},
      {"omnivoice", "English (US) (US)", "English"},
      {"omnivoice", "English (US) (UK)", "English (US)"},
      {"omnivoice", "English  (US)", "English "},
      {"omnivoice", "\xE3\x80\x80" "Chinese\xC2\xA0", "Chinese"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " / " + c.language.value_or("<none>"));
    EXPECT_EQ(bridge::bridge_language_arg(c.model, c.language), c.expected);
  }
  // An absent, empty or white-space-only language gives no argument for each of these models,
  // including those that would otherwise map or pass it through.
  for (const char* model : {"chatterbox", "qwen3-base", "qwen3-voice-design", "omnivoice", "spark"}) {
    for (const std::optional<std::string>& blank : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                    std::optional<std::string>{" \t\n\xE2\x80\xA8"}}) {
      SCOPED_TRACE(model);
      EXPECT_EQ(bridge::bridge_language_arg(model, blank), std::nullopt);
    }
  }
}

// Only an exact, case-sensitive full name maps. The lookup neither trims nor matches prefixes,
// which is why bridge_language_arg trims first.
TEST(BridgeRequest, ChatterboxCodesMatchWholeNamesOnly) {
  EXPECT_EQ(bridge::chatterbox_language_code("Arabic"), "ar");
  EXPECT_EQ(bridge::chatterbox_language_code("Norwegian"), "no");
  EXPECT_EQ(bridge::chatterbox_language_code("Swahili"), "sw");
  EXPECT_EQ(bridge::chatterbox_language_code(" French"), std::nullopt);  // the caller trims
  EXPECT_EQ(bridge::chatterbox_language_code("Fren"), std::nullopt);
  EXPECT_EQ(bridge::chatterbox_language_code("FRENCH"), std::nullopt);
  EXPECT_EQ(bridge::chatterbox_language_code(""), std::nullopt);
}

TEST(BridgeRequest, ModelSpecIsTheInstallBody) {
  // Keys come out sorted by name. A missing revision becomes main and missing patterns an empty
  // list, but empty values are kept as given. Only the exact bridge id omnivoice drops revision
  // and allowPatterns.
  const struct {
    const char* name;
    std::string bridge_id;
    ModelFiles files;
    const char* expected;
  } cases[] = {
      {"full", "chatterbox", full_files,
       R"({"allowPatterns":["*.json","b/*"],"modelID":"m-1","repoID":"org/repo","revision":"abc123"})"},
      {"defaults", "qwen3", {"r", std::nullopt, std::nullopt},
       R"({"allowPatterns":[],"modelID":"m-1","repoID":"r","revision":"main"})"},
      {"empty values kept", "qwen3", {"", "", std::vector<std::string>{}},
       R"({"allowPatterns":[],"modelID":"m-1","repoID":"","revision":""})"},
      {"omnivoice drops revision and patterns", "omnivoice", full_files, R"({"modelID":"m-1","repoID":"org/repo"})"},
      {"omnivoice is exact", "OmniVoice", {"r", std::nullopt, std::nullopt},
       R"({"allowPatterns":[],"modelID":"m-1","repoID":"r","revision":"main"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The model id m-1 is passed apart from the spec, so modelID comes from that argument, not
    // from the bridge id.
    EXPECT_EQ(bridge::body_text(bridge::bridge_model_spec(spec_with_id(c.bridge_id), "m-1", c.files)), c.expected);
  }
}

TEST(BridgeRequest, GenerateBodyOfTheFullSet) {
  // Every optional input is set in some form to show what each member does with it. Text is sent
  // untrimmed; language and reference path are trimmed; reference text of only white space becomes
  // null.
  GenerateInputs request;
  request.text = "  Hello,\nworld \"quoted\" \xC3\xA9 ";
  request.language = " French ";
  request.referenceAudioPath = "  /home/u/ref clip.wav\n";
  request.referenceText = "\t";
  request.voiceDesignPrompt = "warm voice";
  request.styleInstruction = std::nullopt;
  request.speed = 1.1f;
  // The full set under chatterbox carries the language as a mapped code, an empty options object,
  // null for the absent style instruction, and no speed.
  const auto body = bridge::bridge_generate_request(spec_with_id("chatterbox"), "chatterbox", full_files, request);
  EXPECT_EQ(bridge::body_text(body),
            R"({"allowPatterns":["*.json","b/*"],"language":"fr","modelID":"chatterbox","options":{},)"
            R"("refAudioPath":"/home/u/ref clip.wav","refText":null,"repoID":"org/repo","revision":"abc123",)"
            R"("styleInstruction":null,"text":"  Hello,\nworld \"quoted\" )" "\xC3\xA9" R"( ",)"
            R"("voiceDesignPrompt":"warm voice"})");
  // The install body of the same model is the generate body's start.
  const auto spec = bridge::bridge_model_spec(spec_with_id("chatterbox"), "chatterbox", full_files);
  // Every install member must appear in the generate body with the same value, so install and
  // generate agree on repository, revision and patterns.
  for (const auto& [key, value] : spec.items()) EXPECT_EQ(body.at(key), value) << key;
}

TEST(BridgeRequest, GenerateBodyOfTheOmnivoiceSet) {
  // The omnivoice set keeps only language, model, reference audio and text, repository, speed and
  // text. Voice design and style inputs are dropped however they are set, the language loses its
  // parenthesised part, and reference text is trimmed.
  GenerateInputs request;
  request.text = "Hi";
  request.language = "English (US)";
  request.referenceAudioPath = "/r.wav";
  request.referenceText = " the words ";
  request.voiceDesignPrompt = "ignored";
  request.styleInstruction = "ignored";
  request.speed = 1.1f;
  const auto body = bridge::bridge_generate_request(spec_with_id("omnivoice"), "omnivoice", full_files, request);
  EXPECT_EQ(bridge::body_text(body),
            R"({"language":"English","modelID":"omnivoice","refAudioPath":"/r.wav","refText":"the words",)"
            R"("repoID":"org/repo","speed":1.100000023841858,"text":"Hi"})");
}

// The member set follows the bridge id while the language rule follows the model name, so the two
// are tested crossed.
TEST(BridgeRequest, MemberSetFollowsTheBridgeId) {
  GenerateInputs request;
  request.text = "t";
  request.language = "English (UK)";
  // The omnivoice model under another bridge id: the full set, but the model's own language rule.
  const auto full = bridge::bridge_generate_request(spec_with_id("ov-env"), "omnivoice", {"r", {}, {}}, request);
  EXPECT_EQ(bridge::body_text(full),
            R"({"allowPatterns":[],"language":"English","modelID":"omnivoice","options":{},"refAudioPath":null,)"
            R"("refText":null,"repoID":"r","revision":"main","styleInstruction":null,"text":"t",)"
            R"("voiceDesignPrompt":null})");
  // Another model under the omnivoice bridge: the omnivoice set, no language.
  const auto small = bridge::bridge_generate_request(spec_with_id("omnivoice"), "spark", {"r", {}, {}}, request);
  EXPECT_EQ(bridge::body_text(small),
            R"({"language":null,"modelID":"spark","refAudioPath":null,"refText":null,"repoID":"r","speed":1.0,"text":"t"})");
}

TEST(BridgeRequest, SpeedIsWidenedExactly) {
  // The float is widened to double without rounding back to a short decimal: 1.1f is stored as
  // about 1.10000002384, and that is the value sent. Infinite and NaN speeds, which JSON cannot
  // hold, are sent as null.
  const struct {
    float speed;
    const char* expected;
  } cases[] = {
      {1.1f, "1.100000023841858"},
      {0.9f, "0.8999999761581421"},
      {1.05f, "1.0499999523162842"},
      {1.5f, "1.5"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    GenerateInputs request;
    request.text = "t";
    request.speed = c.speed;
    const auto body = bridge::bridge_generate_request(spec_with_id("omnivoice"), "omnivoice", {"r", {}, {}}, request);
    EXPECT_EQ(body.at("speed").dump(), c.expected);
    // Never part of the full set.
    EXPECT_FALSE(bridge::bridge_generate_request(spec_with_id("qwen3"), "qwen3-base", {"r", {}, {}}, request)
                     .contains("speed"));
  }
}

// ---- The generate reply -------------------------------------------------------------------------

TEST(GenerateReply, ReadsEveryAcceptedForm) {
  // A reply is either an object with audioBase64 and an optional sampleRate, other keys ignored,
  // or an array of audio and then an optional rate. Null means no rate, while zero and the largest
  // u32 value are kept. White space around the body is allowed.
  const struct {
    const char* body;
    std::optional<std::uint32_t> sample_rate;
  } cases[] = {
      {R"({"audioBase64":"UklG"})", std::nullopt},
      {R"({"audioBase64":"UklG","sampleRate":24000})", 24000},
      {R"({"audioBase64":"UklG","sampleRate":null})", std::nullopt},
      {R"({"sampleRate":0,"audioBase64":"UklG"})", 0},
      {R"({"audioBase64":"UklG","sampleRate":4294967295})", 4294967295u},
      {R"({"format":"wav","duration":1.5,"audioBase64":"UklG","meta":{"a":[null,true]}})", std::nullopt},
      {" \r\n\t{\"audioBase64\":\"UklG\"}\n\n", std::nullopt},
      {R"(["UklG"])", std::nullopt},
      {R"(["UklG",22050])", 22050},
      {R"(["UklG",null])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = bridge::parse_generate_reply(c.body);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->audioBase64, "UklG");
    EXPECT_EQ(reply->sampleRate, c.sample_rate);
  }
}

TEST(GenerateReply, RefusesWithTheReadersMessage) {
  // Each refusal carries the JSON reader's own message with its line and column after a fixed
  // prefix. Rows cover empty and wrong-shape input, repeated keys, wrong types, values outside
  // u32, text after the value and a key with the wrong case.
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"", "Failed to read JSON: EOF while parsing a value at line 1 column 0"},
      {"[]", "Failed to read JSON: invalid length 0, expected struct GenerateReply with 2 elements at line 1 column 2"},
      {R"(["a",1,2])", "Failed to read JSON: trailing characters at line 1 column 8"},
      {R"({"sampleRate":1})", "Failed to read JSON: missing field `audioBase64` at line 1 column 16"},
      {R"({"audioBase64":"a","audioBase64":"b"})",
       "Failed to read JSON: duplicate field `audioBase64` at line 1 column 32"},
      {R"({"audioBase64":"a","sampleRate":1,"sampleRate":2})",
       "Failed to read JSON: duplicate field `sampleRate` at line 1 column 46"},
      {R"({"audioBase64":null})", "Failed to read JSON: invalid type: null, expected a string at line 1 column 19"},
      {R"({"audioBase64":"a","sampleRate":-1})",
       "Failed to read JSON: invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {R"({"audioBase64":"a","sampleRate":1.5})",
       "Failed to read JSON: invalid type: floating point `1.5`, expected u32 at line 1 column 35"},
      {R"({"audioBase64":"a","sampleRate":"24000"})",
       "Failed to read JSON: invalid type: string \"24000\", expected u32 at line 1 column 39"},
      {R"({"audioBase64":"a","sampleRate":4294967296})",
       "Failed to read JSON: invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
      {R"({"audioBase64":"a"}{"audioBase64":"a"})", "Failed to read JSON: trailing characters at line 1 column 20"},
      {R"({"AudioBase64":"a"})", "Failed to read JSON: missing field `audioBase64` at line 1 column 19"},
      {"null", "Failed to read JSON: invalid type: null, expected struct GenerateReply at line 1 column 4"},
      {R"("UklG")", "Failed to read JSON: invalid type: string \"UklG\", expected struct GenerateReply at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = bridge::parse_generate_reply(c.body);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.message);
  }
  // Numbers with an exponent are no whole numbers, whatever their value.
  EXPECT_FALSE(bridge::parse_generate_reply(R"({"audioBase64":"a","sampleRate":24e3})").has_value());
  // A boolean rate is refused too; these two rows check only that the reply is refused, not the
  // message text.
  EXPECT_FALSE(bridge::parse_generate_reply(R"({"audioBase64":"a","sampleRate":true})").has_value());
}

TEST(GenerateReply, AudioMustBeAWavFile) {
  // 44 bytes is the smallest clip accepted, and only the leading RIFF tag is checked.
  const std::string riff44 = "RIFF" + std::string(40, 'x');
  // The explicit length 12 keeps the embedded zero bytes at which a C string would end. Bytes 8 to
  // 11 are not WAVE, yet the clip is still accepted.
  const std::string no_wave = std::string("RIFF\x24\0\0\0XXXX", 12) + std::string(32, '\0');
  // White space around the base64 text is trimmed before decoding. Fewer than 44 bytes, another
  // leading tag, or nothing at all give the same not-a-WAV message rather than a decoding error.
  const struct {
    const char* name;
    std::string audio;
    std::optional<std::string> expected;  // the clip, or none for "not a WAV file"
  } cases[] = {
      {"44 bytes", base64_of(riff44), riff44},
      {"no WAVE needed", base64_of(no_wave), no_wave},
      {"white space around", " \r\n" + base64_of(riff44) + "\n\xC2\xA0", riff44},
      {"43 bytes", base64_of(riff44.substr(0, 43)), std::nullopt},
      {"big-endian form", base64_of("RIFX" + std::string(40, 'x')), std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space", " \n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clip = bridge::decode_reply_audio(c.audio);
    if (c.expected) {
      ASSERT_TRUE(clip.has_value()) << clip.error();
      EXPECT_EQ(std::string(clip->begin(), clip->end()), *c.expected);
    } else {
      ASSERT_FALSE(clip.has_value());
      EXPECT_EQ(clip.error(), "the model returned audio that is not a WAV file");
    }
  }
}

TEST(GenerateReply, UnreadableAudioCarriesTheDecodersMessage) {
  const std::string encoded = base64_of("RIFF" + std::string(41, 'x'));  // 45 bytes: no padding needed
  const std::string padded = base64_of("RIFF" + std::string(40, 'x'));   // ends in "="
  // Trimming reaches only the ends of the text. A newline inside it is a bad symbol at its offset,
  // stripping the '=' leaves a bad final group, and the two leading spaces are trimmed, so the
  // length reported is 9.
  const struct {
    std::string audio;
    const char* message;
  } cases[] = {
      {encoded.substr(0, 20) + "\n" + encoded.substr(20), "Invalid symbol 10, offset 20."},
      {padded.substr(0, padded.find('=')), "Invalid padding"},
      {"  " + encoded.substr(0, 9), "Invalid input length: 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto clip = bridge::decode_reply_audio(c.audio);
    ASSERT_FALSE(clip.has_value());
    // Every decoding failure is the fixed prefix followed by the decoder's text.
    EXPECT_EQ(clip.error(), std::string("the model returned unreadable audio: ") + c.message);
  }
}

// Both messages name the entry by its display name, not its id.
TEST(GenerateReply, MessagesNameTheCatalogueModel) {
  core::CatalogEntry entry;
  entry.id = "chatterbox-turbo";
  entry.name = "Chatterbox Turbo";
  EXPECT_EQ(bridge::generate_error(entry, "server said no"), "Chatterbox Turbo could not generate: server said no");
  EXPECT_EQ(bridge::unreadable_reply_error(entry, "Failed to read JSON: trailing characters at line 1 column 3"),
            "Chatterbox Turbo sent an unreadable reply: Failed to read JSON: trailing characters at line 1 column 3");
}

// ---- The install progress stream ----------------------------------------------------------------

TEST(InstallProgress, ReadsProgressLines) {
  // A progress line needs a string status, kept with its case. Percent is an optional number or
  // null and is not limited to 0 to 100. Message defaults to empty. White space around the line is
  // trimmed, and the array form holds status, percent and message in that order.
  const struct {
    const char* line;
    const char* status;
    std::optional<float> percent;
    const char* message;
  } cases[] = {
      {R"({"status":"downloading","percent":10,"message":"model.safetensors"})", "downloading", 10.0f,
       "model.safetensors"},
      {R"({"status":"downloading","percent":55.5})", "downloading", 55.5f, ""},
      {R"({"status":"complete","percent":100,"message":"Done"})", "complete", 100.0f, "Done"},
      {R"({"status":"Complete"})", "Complete", std::nullopt, ""},
      {R"({"status":"x","percent":null})", "x", std::nullopt, ""},
      {R"({"status":"x","percent":150})", "x", 150.0f, ""},
      {R"({"status":"x","percent":-3})", "x", -3.0f, ""},
      {R"({"message":"m","extra":[1,{"a":null}],"status":"error"})", "error", std::nullopt, "m"},
      {"  {\"status\":\"x\"}\r", "x", std::nullopt, ""},
      {"\xC2\xA0{\"status\":\"x\"}\xE3\x80\x80", "x", std::nullopt, ""},
      {R"(["x"])", "x", std::nullopt, ""},
      {R"(["x",2.5])", "x", 2.5f, ""},
      {R"(["x",null,"m"])", "x", std::nullopt, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto progress = bridge::read_progress(c.line);
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->status, c.status);
    EXPECT_EQ(progress->percent, c.percent);
    EXPECT_EQ(progress->message, c.message);
  }
}

TEST(InstallProgress, OtherLinesAreNoProgress) {
  // Any line that is not exactly one well-formed progress value yields no progress rather than an
  // error. Refused lines include a string percent, a null message, a missing or non-string status,
  // repeated keys, trailing text, arrays of zero or four elements and a cut-off object.
  const char* const lines[] = {
      "",
      " \t ",
      "not json",
      R"({"status":"complete","percent":"100"})",
      R"({"status":"x","message":null})",
      R"({"percent":1,"message":"m"})",
      R"({"status":5})",
      R"({"status":null})",
      R"({"status":"x","status":"y"})",
      R"({"status":"x","percent":1,"percent":2})",
      R"({"status":"x"} trailing)",
      R"({"status":"x"}{"status":"y"})",
      R"([])",
      R"(["x",1,"m",4])",
      R"("complete")",
      R"({"status":"x")",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(bridge::read_progress(line).has_value());
  }
}

TEST(InstallProgress, StoppedDownloadMessage) {
  // The reason follows a fixed prefix unchanged.
  EXPECT_EQ(bridge::download_stopped_error("stream did not contain valid UTF-8"),
            "The download stopped: stream did not contain valid UTF-8");
}

}  // namespace
