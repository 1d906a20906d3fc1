import type { CatalogEntry, InstallProgress, ModelsOverview } from "./types";
import { barWidth, deviceNote, modelAction, modelNote, percentText, progressText, sizeText, statusFor } from "./logic/models";

interface ModelsCardProps {
  models: CatalogEntry[];
  overview: ModelsOverview | null;
  modelId: string;
  progress: Record<string, InstallProgress>;
  onUse: (id: string) => void;
  onDownload: (entry: CatalogEntry) => void;
}

export function ModelsCard({ models, overview, modelId, progress, onUse, onDownload }: ModelsCardProps) {
  return (
    <section class="card models">
      <h2>Models</h2>
      {overview && <p class="muted small">{deviceNote(overview)}</p>}
      <ul>
        {models.map((entry) => {
          const status = statusFor(overview, entry.id);
          const action = modelAction(entry, status);
          const note = modelNote(entry, status, action);
          const size = sizeText(entry.downloadGb);
          const selected = entry.id === modelId;
          const running = Object.hasOwn(progress, entry.id) ? progress[entry.id] : undefined;
          return (
            <li key={entry.id} class={selected ? "selected" : undefined} data-model-id={entry.id}>
              <div class="model-head">
                <strong>{entry.name}</strong>
                {size && <span class="muted small">{size}</span>}
              </div>
              <p class="muted small">{entry.description}</p>
              {running ? (
                <div class="progress">
                  <div class="bar" style={{ width: barWidth(running.percent) }} />
                  {/* One line over the bar: the message gives way (ellipsis), the percent never does;
                      the whole text stays readable as the tooltip. */}
                  <span class="small" title={progressText(running.message, running.percent)}>
                    <span class="progress-message">{running.message}</span>{" "}
                    <span class="progress-percent">{percentText(running.percent)}</span>
                  </span>
                </div>
              ) : (
                <div class="model-actions">
                  {action === "use" && (
                    <button type="button" class="ghost small" onClick={() => onUse(entry.id)}>
                      {selected ? "In use" : "Use"}
                    </button>
                  )}
                  {action === "install" && (
                    <button type="button" class="ghost small" onClick={() => onDownload(entry)}>
                      Download
                    </button>
                  )}
                  {action === "unavailable" && <span class="soon">Coming soon on Windows</span>}
                </div>
              )}
              {note !== null && <p class="muted tiny">{note}</p>}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
