// One call straight into the sherpa-onnx library with the settings Vossel uses for a voice (af_bella), past
// kokoro_synthesize: the reference that tests and benchmarks compare the engine with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/kokoro/engine.h"
#include "core/kokoro/sherpa_library.h"

namespace test_support {

// The generation settings kokoro_synthesize uses for `voice` at speed 1; `extra` (the voice's
// kokoro_extra_options) must outlive the result.
inline SherpaOnnxGenerationConfig generation_config(std::string_view voice, const std::string& extra) {
  SherpaOnnxGenerationConfig config{};
  config.silence_scale = 0.2f;
  config.speed = 1.0f;
  config.sid = core::kokoro_voice_index(voice).value_or(2);
  config.num_steps = 5;
  config.extra = extra.c_str();
  return config;
}

inline std::vector<float> speak_directly(core::KokoroEngine& engine, const std::string& text,
                                         std::string_view voice = "af_bella") {
  const std::string extra = core::kokoro_extra_options(voice);
  const auto config = generation_config(voice, extra);
  auto handle = engine.tts.lock();
  const auto* audio = engine.library.generate_with_config(**handle, text.c_str(), &config, nullptr, nullptr);
  std::vector<float> samples;
  if (audio != nullptr) samples.assign(audio->samples, audio->samples + audio->n);
  engine.library.destroy_generated_audio(audio);
  return samples;
}

// Two texts of the reports that end the library's process in one call: symbols and emoji that
// espeak reads by long names.
inline std::string plus_minus_text() {
  std::string text;
  for (int i = 0; i < 28; ++i) text += "\u00b1 ";
  return text + "a a a";
}

inline std::string emoji_party_text() {
  std::string text = "We had so much fun at the party";
  for (int i = 0; i < 31; ++i) text += " \U0001F600";
  for (int i = 0; i < 8; ++i) text += " yes";
  return text;
}

// Two sentences the library joins into one vector past the model's limit: a comma before the
// question mark (af_bella), and 。 directly followed by kana, which ends no espeak clause (jf_alpha).
inline std::string joined_marks_text() {
  return
      "by that to and morning slowly by and slowly ran each miller to morning daughter the counted ones"
      " knew that and drifted past morning to by ran each miller drifted name waving to waving ran man,"
      "? Fact by slowly that slowly miller that river ran waving boats ran that knew each each name kne"
      "w she she old that river miller that knew that that by the by knew and waving past ran each that"
      " mill slowly by by by mill that she that drifted the miller the river each name drifted past one"
      "s.";
}

inline std::string kana_clause_text() {
  return
      "ていねひはめけたりるしもてねれふおなまひのにけむれみちへちに"
      "ゆやのすはたねさふぬむててやほくむさぬりるももちにおにへぬそ"
      "うくにらほてめなぬたすけいひれとていぬほわさここかるるしふた"
      "いんやひきれみんのらにさささそへくきつへきほくにしむおへめひ"
      "をおそぬかるそねむむくきりたあにふおみりつんちほぬひせおとみ"
      "ちききかこりかえひむこにゆけちむりひよすそけああえうらてねい"
      "れさらくろしろるいあらつりんんほりすてめほけむふむらわのにゆ"
      "とれきそぬけみかちのれねうちとはくうそぬあもつはるかむんまな"
      "たたりてわけわくそのふよなるせろみりえりみいひへあのき。とむ"
      "うしのつけせまいなたへまけややすぬよれこたれまこのとちみのあ"
      "ちひんめみちおえゆくいしあれうちえろすうあおはあよとすいねつ"
      "にこいえねそかくぬひそねふさをふむほよとかちつあしるれからと"
      "さやきしあをはよなをさあこすろあいむかちらかけくめやけうねね"
      "すられみみりけふすよにぬみねんたにきらさそなあめなちりんちの"
      "をもゆねよなた。";
}

}  // namespace test_support
