// Shapes of the host's replies and of the generate request, as the page reads and sends them.

export type ModelRuntime = "bundled" | "pythonBridge" | "comingSoon";

export interface ModelFeatures {
  presetVoices: boolean;
  referenceCloning: boolean;
  requiresReferenceTranscript: boolean;
  languageSelection: boolean;
  styleInstruction: boolean;
  voiceDesign: boolean;
  speedControl: boolean;
}

export interface CatalogEntry {
  id: string;
  name: string;
  description: string;
  downloadGb: number | null;
  runtime: ModelRuntime;
  bridge?: string | null;
  features: ModelFeatures;
  windowsNote: string;
}

export interface VoiceInfo {
  id: string;
  name: string;
  languageCode?: string;
  languageName: string;
  gender: string;
}

export interface Settings {
  voice: string;
  speed: number;
}

export interface AppInfo {
  version: string;
  voices: VoiceInfo[];
  models: CatalogEntry[];
  settings: Settings;
}

export type ModelState = "bundled" | "ready" | "notInstalled" | "comingSoon";

export interface ModelStatus {
  modelId: string;
  state: ModelState;
  detail: string | null;
}

export interface ModelsOverview {
  device: string;
  gpuName: string | null;
  models: ModelStatus[];
}

export interface InstallProgress {
  stage: string;
  percent: number | null;
  message: string;
}

export interface GenerateRequest {
  modelId: string;
  text: string;
  voice: string;
  speed: number;
  language?: string;
  referenceAudioPath?: string;
  referenceText?: string;
  voiceDesignPrompt?: string;
  styleInstruction?: string;
}

export interface Notice {
  kind: "info" | "error";
  text: string;
}
