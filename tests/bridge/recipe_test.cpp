/*
 * Checks the text-only parts of building a model's Python environment. These are the install steps
 * for a CPU or CUDA build, the fingerprint recording what a built environment holds, the
 * import-check script and the reading of its output, and the marker text that stores the
 * fingerprint. Everything is plain text in and out, so the tests compare exact strings and
 * argument lists.
 */
#include "bridge/recipe.h"

#include <gtest/gtest.h>

namespace {

using Texts = std::vector<std::string>;

// The pinned base packages in step order, comma-joined as they appear in the fingerprint.
const std::string base_text =
    "numpy==2.5.4,scipy==1.18.1,librosa==1.0.0,soundfile==0.14.0,soxr==1.1.0,scikit-learn==1.9.1,"
    "pillow==13.0.0,matplotlib==3.11.2,colorama,requests,packaging,setuptools,wheel";

// Only pipPackages and warmupImports vary; id and name are fixed so tests can show they do not
// change the output.
bridge::BridgeSpec spec_with(Texts pip = {}, Texts warmup = {}) {
  bridge::BridgeSpec spec;
  spec.id = "fam";
  spec.name = "Family";
  spec.pipPackages = std::move(pip);
  spec.warmupImports = std::move(warmup);
  return spec;
}

TEST(Recipe, StepsForBothBuilds) {
  const auto spec = spec_with({"b-pkg==2", "a-pkg"});
  for (const bool use_cpu : {true, false}) {
    SCOPED_TRACE(use_cpu);
    const std::string tag = use_cpu ? "cpu" : "cu126";
    // Five steps in a fixed order. {python} stays literal in the pip steps, and the only build
    // difference is the torch tag, cpu or cu126, in both versions and the index URL. The spec's
    // packages go last, after --no-deps, in the order given.
    const auto steps = bridge::env_setup_steps(spec, use_cpu, "/d/envs/fam");
    ASSERT_EQ(steps.size(), 5u);
    const std::pair<std::string, Texts> expected[] = {
        {"Downloading Python", {"python", "install", "3.12"}},
        {"Creating the Python environment", {"venv", "--python", "3.12", "--seed", "/d/envs/fam"}},
        {"Downloading PyTorch",
         {"pip", "install", "--python", "{python}", "torch==2.11.0+" + tag, "torchaudio==2.11.0+" + tag,
          "--index-url", "https://download.pytorch.org/whl/" + tag}},
        {"Downloading audio libraries",
         {"pip", "install", "--python", "{python}", "numpy==2.5.4", "scipy==1.18.1", "librosa==1.0.0",
          "soundfile==0.14.0", "soxr==1.1.0", "scikit-learn==1.9.1", "pillow==13.0.0", "matplotlib==3.11.2",
          "colorama", "requests", "packaging", "setuptools", "wheel"}},
        {"Downloading the model runtime", {"pip", "install", "--python", "{python}", "--no-deps", "b-pkg==2", "a-pkg"}},
    };
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(steps[i].label, expected[i].first);
      EXPECT_EQ(steps[i].args, expected[i].second);
    }
  }
  // An empty package list still runs step 5, with nothing after --no-deps.
  EXPECT_EQ(bridge::env_setup_steps(spec_with(), true, "e")[4].args,
            (Texts{"pip", "install", "--python", "{python}", "--no-deps"}));
}

TEST(Recipe, FingerprintSumsUpExactlyWhatTheStepsInstall) {
  // The fingerprint lists layout, Python, torch build, the base list and the spec's packages
  // joined by commas. Only the package list and the build change it: order and repeats count,
  // while warmup imports, id, name and script do not.
  EXPECT_EQ(bridge::env_fingerprint(spec_with(), true),
            "layout=1;python=3.12;torch=2.11.0+cpu;base=" + base_text + ";packages=");
  EXPECT_EQ(bridge::env_fingerprint(spec_with({"x==1", "y"}), false),
            "layout=1;python=3.12;torch=2.11.0+cu126;base=" + base_text + ";packages=x==1,y");

  const std::string reference = bridge::env_fingerprint(spec_with({"a", "b"}, {"w"}), true);
  auto other_fields = spec_with({"a", "b"}, {"w", "more"});
  other_fields.id = "other";
  other_fields.name = "Other";
  other_fields.script = "s.py";
  other_fields.scriptVersion = "9";
  EXPECT_EQ(bridge::env_fingerprint(other_fields, true), reference) << "warmupImports and the rest do not count";
  EXPECT_NE(bridge::env_fingerprint(spec_with({"b", "a"}), true), reference) << "order counts";
  EXPECT_NE(bridge::env_fingerprint(spec_with({"a", "b", "b"}), true), reference) << "nothing de-duplicated";
  EXPECT_NE(bridge::env_fingerprint(spec_with({"a", "b"}), false), reference) << "the build tag counts";
}

TEST(Recipe, ImportCheckKeepsTheFirstOfEachName) {
  // The script imports a fixed base list, then each warmup name not already listed, keeping the
  // first occurrence. Names compare case-sensitively, so Torch is kept. An empty name is kept
  // once, which leaves a trailing comma and space.
  const struct {
    Texts warmup;
    std::string imports;
  } cases[] = {
      {{}, "torch, torchaudio, fastapi, uvicorn, soundfile, numpy"},
      {{"torch", "librosa", "librosa"}, "torch, torchaudio, fastapi, uvicorn, soundfile, numpy, librosa"},
      {{"Torch", "qwen_tts"}, "torch, torchaudio, fastapi, uvicorn, soundfile, numpy, Torch, qwen_tts"},
      {{"", "numpy", ""}, "torch, torchaudio, fastapi, uvicorn, soundfile, numpy, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imports);
    EXPECT_EQ(bridge::import_check_script(spec_with({"ignored"}, c.warmup)),
              "import " + c.imports + "; print('ok', torch.__version__, torch.cuda.is_available())");
  }
}

TEST(Recipe, VerdictOfTheCheckOutput) {
  // Lines are trimmed, and the first line whose first word is ok and which has another word
  // decides. CUDA is true only when its last word is exactly True. Later ok lines are ignored, and
  // if no line qualifies there is no verdict.
  const struct {
    const char* output;
    std::optional<bool> cuda;
  } cases[] = {
      {"warning: a\nwarning: b\r\n   ok 2.11.0+cu126 True\r\n", true},
      {"ok 2.11.0+cpu False\n", false},
      {"ok 2.11.0+cpu False\nok 2.11.0 True\n", false},
      {"ok 2.11.0 True", true},
      {"\xE2\x80\x83ok 1 True\xC2\xA0\n", true},
      {"ok\nokay True\nOK 2.11.0 True\n ok\n", std::nullopt},
      {"", std::nullopt},
      {"ok True ", true},
      {"ok Truey\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(bridge::parse_import_check(c.output), c.cuda);
  }
}

TEST(Recipe, MarkerTextRoundTrips) {
  // The fingerprint holds a quote, a backslash and a control byte, so the written JSON must escape
  // all three and reading it back must give the same text.
  const bridge::EnvMarker marker{"layout=1;a \"q\" \\ \x01", bridge::TorchDevice::cuda, true};
  const std::string text = bridge::write_env_marker(marker);
  // Written with a two-space indent, keys in this fixed order and no trailing newline.
  EXPECT_EQ(text, "{\n  \"fingerprint\": \"layout=1;a \\\"q\\\" \\\\ \\u0001\",\n  \"device\": \"cuda\",\n"
                  "  \"cudaAvailable\": true\n}");
  const auto read = bridge::read_env_marker(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->fingerprint, marker.fingerprint);
  EXPECT_EQ(read->device, bridge::TorchDevice::cuda);
  EXPECT_TRUE(read->cudaAvailable);
  EXPECT_EQ(bridge::write_env_marker({"f", bridge::TorchDevice::cpu, false}),
            "{\n  \"fingerprint\": \"f\",\n  \"device\": \"cpu\",\n  \"cudaAvailable\": false\n}");
}

TEST(Recipe, MarkerIsReadStrictly) {
  // Reading accepts any key order, extra keys, the three-element array form and trailing white
  // space. A marker is unusable if a field is missing or wrongly typed, the device is not
  // lower-case cpu or cuda, a key repeats, text follows the value, the input is cut short, it is
  // not UTF-8, or it is empty.
  const struct {
    const char* name;
    const char* text;
    bool usable;
  } cases[] = {
      {"keys in another order, an extra key", R"({"cudaAvailable":false,"x":[1,{"y":null}],"device":"cpu","fingerprint":"f"})", true},
      {"array form", R"(["f","cuda",true])", true},
      {"trailing white space", "{\"fingerprint\":\"f\",\"device\":\"cpu\",\"cudaAvailable\":true}\n\t ", true},
      {"no cudaAvailable", R"({"fingerprint":"f","device":"cpu"})", false},
      {"device CUDA", R"({"fingerprint":"f","device":"CUDA","cudaAvailable":true})", false},
      {"cudaAvailable as a string", R"({"fingerprint":"f","device":"cpu","cudaAvailable":"true"})", false},
      {"fingerprint twice", R"({"fingerprint":"f","fingerprint":"f","device":"cpu","cudaAvailable":true})", false},
      {"text after the brace", R"({"fingerprint":"f","device":"cpu","cudaAvailable":true} x)", false},
      {"cut short", R"({"fingerprint":"f","device":"cpu","cudaAv)", false},
      {"array too short", R"(["f","cpu"])", false},
      {"not UTF-8", "{\"fingerprint\":\"f\xff\",\"device\":\"cpu\",\"cudaAvailable\":true}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bridge::read_env_marker(c.text).has_value(), c.usable);
  }
}

}  // namespace
