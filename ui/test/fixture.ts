import raw from "./fixtures/app-info.json";
import type { AppInfo, CatalogEntry } from "../src/types";

// The app_info reply as the host sends it: the nine catalogue entries and the 54 voices.
export const appInfo = raw as AppInfo;

export function entry(id: string): CatalogEntry {
  const found = appInfo.models.find((model) => model.id === id);
  if (!found) throw new Error(`no catalogue entry ${id}`);
  return found;
}
