import type { CatalogEntry, ModelStatus, ModelsOverview } from "../types";

export type ModelAction = "unavailable" | "use" | "install";

export function statusFor(overview: ModelsOverview | null, modelId: string): ModelStatus | undefined {
  return overview?.models.find((status) => status.modelId === modelId);
}

// Without a status (no overview yet, or a failed one) a bridge model falls through to "install".
export function modelAction(entry: CatalogEntry, status: ModelStatus | undefined): ModelAction {
  if (entry.runtime === "comingSoon" || status?.state === "comingSoon") return "unavailable";
  if (entry.runtime === "bundled" || status?.state === "ready" || status?.state === "bundled") return "use";
  return "install";
}

// The host passes percents on unclamped; clamping and rounding (halves up) happen here.
export function percentText(percent: number | null | undefined): string {
  if (typeof percent !== "number" || Number.isNaN(percent)) return "";
  return `${Math.round(Math.min(100, Math.max(0, percent)))}%`;
}

// The bar never vanishes while a step without a percent runs.
export function barWidth(percent: number | null | undefined): string {
  return percentText(percent) || "4%";
}

export function progressText(message: string, percent: number | null | undefined): string {
  return `${message} ${percentText(percent)}`;
}

export function sizeText(downloadGb: number | null): string | null {
  return typeof downloadGb === "number" && downloadGb !== 0 ? `${downloadGb} GB` : null;
}

export function deviceNote(overview: ModelsOverview): string {
  if (overview.device === "cuda") {
    const gpu = overview.gpuName ? ` (${overview.gpuName})` : "";
    return `Downloadable models run on your NVIDIA GPU${gpu}.`;
  }
  return "No NVIDIA GPU found. Downloadable models run on the CPU, which is slower.";
}

// The status's own detail wins; an unavailable model falls back to its catalogue note.
export function modelNote(entry: CatalogEntry, status: ModelStatus | undefined, action: ModelAction): string | null {
  if (status?.detail) return status.detail;
  return action === "unavailable" ? entry.windowsNote : null;
}
