import type { RefObject } from "preact";
import type { AppInfo, CatalogEntry, Notice } from "./types";
import { languagesFor } from "./logic/languages";
import { counterText, isBlank, speedCaption } from "./logic/text";
import { voiceLabel, type VoiceGroup } from "./logic/voices";

interface ComposerProps {
  info: AppInfo;
  entry: CatalogEntry | undefined;
  groups: VoiceGroup[];
  modelId: string;
  voice: string;
  speed: number;
  language: string;
  text: string;
  referencePath: string;
  referenceText: string;
  voicePrompt: string;
  style: string;
  busy: boolean;
  audioUrl: string | null;
  notice: Notice | null;
  player: RefObject<HTMLAudioElement | null>;
  generateButton: RefObject<HTMLButtonElement | null>;
  onPlayerSettled: () => void;
  onModel: (id: string) => void;
  onVoice: (id: string) => void;
  onLanguage: (language: string) => void;
  onSpeed: (speed: number) => void;
  onText: (text: string) => void;
  onChooseReference: () => void;
  onReferenceText: (text: string) => void;
  onVoicePrompt: (text: string) => void;
  onStyle: (text: string) => void;
  onGenerate: () => void;
  onExport: () => void;
}

// Every notice is a node of its own, so that a repeated text ("Saved." twice) is announced again.
const noticeKeys = new WeakMap<Notice, number>();
let lastNoticeKey = 0;
function noticeKey(notice: Notice): number {
  let key = noticeKeys.get(notice);
  if (key === undefined) {
    key = ++lastNoticeKey;
    noticeKeys.set(notice, key);
  }
  return key;
}

type Field = { currentTarget: HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement };
const valueOf = (event: Field) => event.currentTarget.value;

export function Composer(props: ComposerProps) {
  const features = props.entry?.features;
  const languages = languagesFor(props.modelId);

  return (
    <section class="composer card">
      <div class="controls">
        <label>
          Model
          <select name="model" value={props.modelId} onChange={(e) => props.onModel(valueOf(e))}>
            {props.info.models.map((model) => {
              const soon = model.runtime === "comingSoon";
              return (
                <option key={model.id} value={model.id} disabled={soon}>
                  {soon ? `${model.name} (coming soon)` : model.name}
                </option>
              );
            })}
          </select>
        </label>
        {features?.presetVoices && (
          <label>
            Voice
            <select name="voice" value={props.voice} onChange={(e) => props.onVoice(valueOf(e))}>
              {props.groups.map((group) => (
                <optgroup key={group.languageName} label={group.languageName}>
                  {group.voices.map((voice) => (
                    <option key={voice.id} value={voice.id}>
                      {voiceLabel(voice)}
                    </option>
                  ))}
                </optgroup>
              ))}
            </select>
          </label>
        )}
        {languages.length > 1 && (
          <label>
            Language
            <select name="language" value={props.language} onChange={(e) => props.onLanguage(valueOf(e))}>
              {languages.map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
          </label>
        )}
        {features?.speedControl && (
          <label class="speed">
            {speedCaption(props.speed)}
            <input
              type="range"
              min="0.5"
              max="2"
              step="0.05"
              value={props.speed}
              onInput={(e) => props.onSpeed(e.currentTarget.valueAsNumber)}
            />
          </label>
        )}
      </div>

      {features?.referenceCloning && (
        <div class="extras">
          <div class="file-row">
            <button type="button" class="ghost" onClick={props.onChooseReference}>
              {props.referencePath ? "Change reference audio" : "Choose reference audio"}
            </button>
            <span class="muted ellipsis">{props.referencePath || "Optional: clone a voice from a short clip"}</span>
          </div>
          {features.requiresReferenceTranscript && props.referencePath && (
            <input
              name="referenceText"
              type="text"
              placeholder="What the reference clip says"
              value={props.referenceText}
              onInput={(e) => props.onReferenceText(valueOf(e))}
            />
          )}
        </div>
      )}

      {features?.voiceDesign && (
        <input
          name="voicePrompt"
          class="extras"
          type="text"
          placeholder="Describe the voice, for example: a calm older narrator with a warm low tone"
          value={props.voicePrompt}
          onInput={(e) => props.onVoicePrompt(valueOf(e))}
        />
      )}

      {features?.styleInstruction && (
        <input
          name="style"
          class="extras"
          type="text"
          placeholder="Style, for example: cheerful and quick"
          value={props.style}
          onInput={(e) => props.onStyle(valueOf(e))}
        />
      )}

      <textarea
        placeholder="Type or paste what you want Vossel to say."
        spellcheck={true}
        value={props.text}
        onInput={(e) => props.onText(valueOf(e))}
      />

      <div class="composer-footer">
        <span class="count">{counterText(props.text)}</span>
        <div class="actions">
          {props.audioUrl && (
            <button type="button" class="ghost" onClick={props.onExport}>
              Export WAV
            </button>
          )}
          <button
            ref={props.generateButton}
            type="button"
            class="primary"
            disabled={props.busy || isBlank(props.text)}
            onClick={props.onGenerate}
          >
            {props.busy ? "Generating" : "Generate"}
          </button>
        </div>
      </div>

      {/* A live region that is always there, so that screen readers announce what appears in it. */}
      <div class="notice-area" role="status" aria-live="polite" aria-atomic="true">
        {props.notice && (
          <div key={noticeKey(props.notice)} class={`notice ${props.notice.kind}`}>
            {props.notice.text}
          </div>
        )}
      </div>

      {props.audioUrl && (
        <audio
          ref={props.player}
          class="player"
          controls
          src={props.audioUrl}
          onLoadedMetadata={props.onPlayerSettled}
          onError={props.onPlayerSettled}
        />
      )}
    </section>
  );
}
