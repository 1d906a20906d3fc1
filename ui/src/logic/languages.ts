// The languages the page offers and sends per model; the first is the default. Models without a
// row (kokoro, fish-s2-pro) get no language at all.
export const modelLanguages: Readonly<Record<string, readonly string[]>> = {
  "chatterbox-turbo": ["English (US)"],
  chatterbox: [
    "English (US)", "Arabic", "Danish", "German", "Greek", "Spanish", "Finnish", "French", "Hebrew",
    "Hindi", "Italian", "Japanese", "Korean", "Malay", "Dutch", "Norwegian", "Polish", "Portuguese",
    "Russian", "Swedish", "Swahili", "Turkish", "Chinese",
  ],
  "qwen3-base": ["English (US)", "Chinese", "Japanese", "Korean"],
  "qwen3-voice-design": [
    "English (US)", "Chinese", "Japanese", "Korean", "German", "French", "Russian", "Portuguese",
    "Spanish", "Italian",
  ],
  spark: ["English (US)", "Chinese"],
  "breeze-tts-2": ["English (US)", "Chinese"],
  omnivoice: [
    "English (US)", "English (UK)", "Chinese", "Japanese", "Korean", "Spanish", "French", "German",
    "Italian", "Portuguese", "Russian", "Hindi", "Arabic", "Dutch", "Polish", "Turkish",
  ],
};

const none: readonly string[] = [];

export function languagesFor(modelId: string): readonly string[] {
  // Own keys only, so ids such as "constructor" don't reach the object's prototype.
  return Object.hasOwn(modelLanguages, modelId) ? modelLanguages[modelId] : none;
}

// A chosen language survives a model change when the new model offers it too; otherwise the new
// model's first language takes its place. A model without languages leaves it untouched.
export function languageAfterModelChange(modelId: string, language: string): string {
  const list = languagesFor(modelId);
  return list.length > 0 && !list.includes(language) ? list[0] : language;
}
