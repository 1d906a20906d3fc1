import type { VoiceInfo } from "../types";

export interface VoiceGroup {
  languageName: string;
  voices: VoiceInfo[];
}

// Groups keep the order in which their language first appears; a voice whose language already
// has a group joins its end, wherever it stands in the list.
export function voiceGroups(voices: readonly VoiceInfo[]): VoiceGroup[] {
  const groups = new Map<string, VoiceGroup>();
  for (const voice of voices) {
    let group = groups.get(voice.languageName);
    if (!group) {
      group = { languageName: voice.languageName, voices: [] };
      groups.set(voice.languageName, group);
    }
    group.voices.push(voice);
  }
  return [...groups.values()];
}

export function voiceLabel(voice: VoiceInfo): string {
  return `${voice.name} (${voice.gender})`;
}
