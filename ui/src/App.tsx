import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { commands } from "./commands";
import { open, save } from "./ipc";
import type { AppInfo, CatalogEntry, InstallProgress, ModelsOverview, Notice } from "./types";
import { errorText } from "./logic/errors";
import { languageAfterModelChange } from "./logic/languages";
import { ClipHandoff } from "./logic/player";
import { buildGenerateRequest } from "./logic/request";
import { withWavExtension } from "./logic/text";
import { voiceGroups } from "./logic/voices";
import { Composer } from "./Composer";
import { ModelsCard } from "./ModelsCard";

const referenceDialog = {
  multiple: false,
  filters: [{ name: "Audio", extensions: ["wav", "mp3", "m4a", "flac"] }],
};

const exportDialog = {
  defaultPath: "Vossel.wav",
  filters: [{ name: "WAV audio", extensions: ["wav"] }],
};

const ignore = () => {};

// The answers the page needs before it can show the composer. The entry asks for them before the
// first render, so that they are on their way while the loading view is painted.
export interface FirstCalls {
  info: Promise<AppInfo>;
  overview: Promise<ModelsOverview>;
}

export function startFirstCalls(): FirstCalls {
  return { info: commands.appInfo(), overview: commands.modelsOverview() };
}

export function App({ first }: { first?: FirstCalls }) {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [overview, setOverview] = useState<ModelsOverview | null>(null);
  const [modelId, setModelId] = useState("kokoro");
  const [voice, setVoice] = useState("af_bella");
  const [speed, setSpeed] = useState(1);
  const [language, setLanguage] = useState("");
  const [text, setText] = useState("");
  const [referencePath, setReferencePath] = useState("");
  const [referenceText, setReferenceText] = useState("");
  const [voicePrompt, setVoicePrompt] = useState("");
  const [style, setStyle] = useState("");
  const [busy, setBusy] = useState(false);
  const [audioUrl, setAudioUrl] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [progress, setProgress] = useState<Record<string, InstallProgress>>({});

  const player = useRef<HTMLAudioElement>(null);
  const generateButton = useRef<HTMLButtonElement>(null);
  const shownUrl = useRef<string | null>(null);
  const [handoff] = useState(() => new ClipHandoff(setAudioUrl, (url) => URL.revokeObjectURL(url)));
  // Set when Generate had the focus as it was pressed: disabling it while busy drops the focus.
  const refocus = useRef(false);
  // Models whose download this page is running; late channel messages for others are dropped.
  const downloading = useRef(new Set<string>());

  const groups = useMemo(() => (info ? voiceGroups(info.voices) : []), [info]);

  const showOverview = (answer: Promise<ModelsOverview>) => {
    answer.then(setOverview, () => setOverview(null));
  };
  const refreshOverview = () => showOverview(commands.modelsOverview());

  useEffect(() => {
    const calls = first ?? startFirstCalls();
    calls.info.then(
      (reply) => {
        setInfo(reply);
        setVoice(reply.settings.voice);
        setSpeed(reply.settings.speed);
      },
      (reason) => setNotice({ kind: "error", text: errorText(reason) }),
    );
    showOverview(calls.overview);
  }, []);

  // Once the player holds the new clip, the old URL can go and playback may start.
  useEffect(() => {
    const previous = shownUrl.current;
    shownUrl.current = audioUrl;
    if (previous && previous !== audioUrl) URL.revokeObjectURL(previous);
    if (!audioUrl) return;
    const frame = requestAnimationFrame(() => {
      try {
        player.current?.play()?.catch(ignore);
      } catch {
        // Playback refused by the web view: the player's own controls still work.
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [audioUrl]);

  useEffect(() => {
    if (busy || !refocus.current) return;
    refocus.current = false;
    const focused = document.activeElement;
    if (!focused || focused === document.body) generateButton.current?.focus();
  }, [busy]);

  useEffect(() => {
    const release = () => {
      if (shownUrl.current) URL.revokeObjectURL(shownUrl.current);
      shownUrl.current = null;
      handoff.dispose();
    };
    window.addEventListener("pagehide", release);
    return () => window.removeEventListener("pagehide", release);
  }, []);

  if (!info) {
    return <div class="loading">{notice ? notice.text : "Loading Vossel"}</div>;
  }

  const entry = info.models.find((model) => model.id === modelId);

  const selectModel = (id: string) => {
    setModelId(id);
    setLanguage((current) => languageAfterModelChange(id, current));
  };

  const chooseVoice = (id: string) => {
    setVoice(id);
    commands.savePreferences(id, speed).catch(ignore);
  };

  const changeSpeed = (value: number) => {
    setSpeed(value);
    commands.savePreferences(voice, value).catch(ignore);
  };

  const chooseReference = async () => {
    try {
      const picked = await open(referenceDialog);
      if (typeof picked === "string" && picked !== "") setReferencePath(picked);
    } catch {
      // A dialog that cannot open changes nothing.
    }
  };

  const generate = async () => {
    if (!entry) return;
    refocus.current = document.activeElement === generateButton.current;
    setBusy(true);
    setNotice(null);
    const request = buildGenerateRequest(
      { modelId, text, voice, speed, language, referencePath, referenceText, voicePrompt, style },
      entry.features,
    );
    try {
      const bytes = await commands.generate(request);
      handoff.offer(URL.createObjectURL(new Blob([bytes], { type: "audio/wav" })));
    } catch (reason) {
      setNotice({ kind: "error", text: errorText(reason) });
    } finally {
      setBusy(false);
    }
  };

  const exportClip = async () => {
    let path: string | null;
    try {
      path = await save(exportDialog);
    } catch {
      return;
    }
    if (typeof path !== "string" || path === "") return;
    try {
      await commands.exportWav(withWavExtension(path));
      setNotice({ kind: "info", text: "Saved." });
    } catch (reason) {
      setNotice({ kind: "error", text: errorText(reason) });
    }
  };

  const download = (model: CatalogEntry) => {
    const id = model.id;
    downloading.current.add(id);
    setProgress((all) => ({ ...all, [id]: { stage: "start", percent: 0, message: "Starting" } }));
    commands
      .installModel(id, (message) => {
        if (downloading.current.has(id)) setProgress((all) => ({ ...all, [id]: message }));
      })
      .then(
        () => setNotice({ kind: "info", text: `${model.name} is ready.` }),
        (reason) => setNotice({ kind: "error", text: errorText(reason) }),
      )
      .then(() => {
        downloading.current.delete(id);
        setProgress((all) => {
          const rest = { ...all };
          delete rest[id];
          return rest;
        });
        refreshOverview();
      });
  };

  return (
    <div class="shell">
      <header class="topbar">
        <div class="brand">
          <span class="mark" aria-hidden="true" />
          Vossel
          <span class="preview-tag">Windows preview</span>
        </div>
      </header>
      <main class="layout">
        <Composer
          info={info}
          entry={entry}
          groups={groups}
          modelId={modelId}
          voice={voice}
          speed={speed}
          language={language}
          text={text}
          referencePath={referencePath}
          referenceText={referenceText}
          voicePrompt={voicePrompt}
          style={style}
          busy={busy}
          audioUrl={audioUrl}
          notice={notice}
          player={player}
          generateButton={generateButton}
          onPlayerSettled={() => handoff.settled()}
          onModel={selectModel}
          onVoice={chooseVoice}
          onLanguage={setLanguage}
          onSpeed={changeSpeed}
          onText={setText}
          onChooseReference={chooseReference}
          onReferenceText={setReferenceText}
          onVoicePrompt={setVoicePrompt}
          onStyle={setStyle}
          onGenerate={generate}
          onExport={exportClip}
        />
        <aside class="side">
          <ModelsCard
            models={info.models}
            overview={overview}
            modelId={modelId}
            progress={progress}
            onUse={selectModel}
            onDownload={download}
          />
          <p class="muted tiny version">{`Vossel for Windows ${info.version} preview`}</p>
        </aside>
      </main>
    </div>
  );
}
