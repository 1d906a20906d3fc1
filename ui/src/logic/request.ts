import type { ModelFeatures, GenerateRequest } from "../types";
import { languagesFor } from "./languages";

export interface ComposerValues {
  modelId: string;
  text: string;
  voice: string;
  speed: number;
  language: string;
  referencePath: string;
  referenceText: string;
  voicePrompt: string;
  style: string;
}

// Keys a model doesn't take are left out entirely; the host reads a missing key and null alike,
// but the page never sends null.
export function buildGenerateRequest(values: ComposerValues, features: ModelFeatures): GenerateRequest {
  const request: GenerateRequest = {
    modelId: values.modelId,
    text: values.text,
    voice: values.voice,
    speed: values.speed,
  };
  if (languagesFor(values.modelId).length > 0) request.language = values.language;
  if (features.referenceCloning && values.referencePath !== "") {
    request.referenceAudioPath = values.referencePath;
  }
  if (features.requiresReferenceTranscript) request.referenceText = values.referenceText;
  if (features.voiceDesign) request.voiceDesignPrompt = values.voicePrompt;
  if (features.styleInstruction) request.styleInstruction = values.style;
  return request;
}
