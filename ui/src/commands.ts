import { Channel, invoke } from "./ipc";
import type { AppInfo, GenerateRequest, InstallProgress, ModelsOverview } from "./types";

// Every host command the page calls, in one place.
export const commands = {
  appInfo: () => invoke<AppInfo>("app_info"),
  savePreferences: (voice: string, speed: number) => invoke<null>("save_preferences", { voice, speed }),
  // The clip arrives as raw bytes, never as text.
  generate: (request: GenerateRequest) => invoke<ArrayBuffer>("generate", { request }),
  exportWav: (path: string) => invoke<null>("export_wav", { path }),
  modelsOverview: () => invoke<ModelsOverview>("models_overview"),
  installModel: async (modelId: string, onProgress: (progress: InstallProgress) => void) => {
    const channel = new Channel<InstallProgress>();
    channel.onmessage = onProgress;
    await invoke<null>("install_model", { modelId, onProgress: channel });
  },
};
