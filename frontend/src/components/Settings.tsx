import { AlertTriangle, Check, ChevronDown, ChevronRight, ExternalLink, Loader2 } from "lucide-react";
import { Fragment, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import {
  cancelDownload,
  cancelOpenRouterOAuth,
  checkForUpdates,
  clearHotkeyFallback,
  clearPendingUpdate,
  DEFAULT_HOTKEY,
  disconnectOpenRouter,
  downloadModel,
  getAlwaysShowOverlay,
  getAutoStart,
  getAutoUpdate,
  getEngineStatus,
  getEnhancerDefaultModel,
  getEnhancerEnabled,
  getEnhancerModel,
  getHotkey,
  getHotkeyFallback,
  getHotkeyWarning,
  getModelStatus,
  getOpenRouterApiKey,
  getPendingUpdate,
  getPlatform,
  getVersion,
  getVocabulary,
  listAudioDevices,
  loadModel,
  OAUTH_CANCELLED,
  onDownloadProgress,
  onEngineStatusChanged,
  onHotkeyFallback,
  onUpdateAvailable,
  openUrl,
  setAlwaysShowOverlay,
  setAutoStart,
  setAutoUpdate,
  setEnhancerEnabled,
  setEnhancerModel,
  setVocabulary,
  startOpenRouterOAuth,
  updateHotkey,
  type AudioDevice,
  type HotkeyFallback,
  type UpdateInfo,
  type VocabularyEntry,
} from "../api";
import { readSelectedMic, writeSelectedMic } from "../lib/selectedMic";
import { Toggle } from "./Toggle";
import { VocabularyPage } from "./VocabularyPage";

export const MODEL_SLUG = /^[^/]+\/[^/]+$/;
export const OVERRIDE_FORMAT_ERROR = 'Must be in the format "provider/model-name"';
export const OVERRIDE_SAVE_DELAY_MS = 300;
export const SAVED_BADGE_MS = 2000;
export const AUTO_UPDATE_CHECK_DELAY_MS = 3000;
export const UPDATE_STATUS_MS = 4000;

const MODIFIER_KEYS = new Set(["Control", "Shift", "Alt", "Meta", "OS", "Super", "AltGraph"]);
/** The grammar's Command: the Super (Windows) key of a PC keyboard. WebKitGTK reports it by these codes
 * with metaKey false, both for Super itself and for a key pressed while Super is held. */
const COMMAND_CODES = new Set(["OSLeft", "OSRight", "MetaLeft", "MetaRight"]);

type KeyFacts = Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

/** Whether the key pressed or let go is the Command key itself. */
export function isCommandKey(event: Pick<KeyboardEvent, "key" | "code">): boolean {
  return COMMAND_CODES.has(event.code) || event.key === "Meta" || event.key === "OS" || event.key === "Super";
}

/** The grammar's name for a physical key code (the typed character would be a symbol under Option or Shift). */
export function hotkeyKeyName(code: string): string {
  if (code.startsWith("Key")) return code.slice(3);
  if (code.startsWith("Digit")) return code.slice(5);
  if (code === "Backquote") return "`";
  return code;
}

/** A hotkey's text that, when it has to wrap, wraps after a "+" before it breaks inside a key's
 * name: "Ctrl+Shift+" then "ArrowRight", not "Ctrl+Shift+Arro" then "wRight". */
function HotkeyName({ text }: { text: string }) {
  const parts = text.split("+");
  return (
    <>
      {parts.map((part, index) => (
        <Fragment key={index}>
          {part}
          {index < parts.length - 1 && (
            <>
              +<wbr />
            </>
          )}
        </Fragment>
      ))}
    </>
  );
}

/** The modifiers held during a key event, in the grammar's order; `commandHeld` when Command is
 * known to be down although the event does not say so. */
export function heldModifiers(event: Omit<KeyFacts, "key" | "code">, commandHeld = false): string[] {
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Option");
  if (event.shiftKey) parts.push("Shift");
  if (event.metaKey || commandHeld) parts.push("Cmd");
  return parts;
}

/** The hotkey text for a key press, or null while only modifiers are held. */
export function hotkeyFromEvent(event: KeyFacts, commandHeld = false): string | null {
  if (MODIFIER_KEYS.has(event.key) || isCommandKey(event)) return null;
  return [...heldModifiers(event, commandHeld), hotkeyKeyName(event.code)].join("+");
}

function overrideErrorFor(text: string): string {
  const v = text.trim();
  return v !== "" && !MODEL_SLUG.test(v) ? OVERRIDE_FORMAT_ERROR : "";
}

function isSteamStreaming(device: AudioDevice): boolean {
  return device.label.toLowerCase().includes("steam streaming");
}

function Section({ title, children, ruled = false }: { title?: string; children: ReactNode; ruled?: boolean }) {
  return (
    <section className={ruled ? "border-t border-zinc-800 pt-6" : undefined}>
      {title && <h2 className="mb-2 text-xs font-semibold tracking-wide text-zinc-400 uppercase">{title}</h2>}
      {children}
    </section>
  );
}

const buttonClass =
  "rounded-md border border-zinc-700 px-2.5 py-1 text-xs text-zinc-200 hover:bg-zinc-800 disabled:cursor-not-allowed disabled:opacity-50";

interface SettingsProps {
  onClose: () => void;
}

export function Settings({ onClose }: SettingsProps) {
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [selectedDevice, setSelectedDevice] = useState("");
  const [hotkey, setHotkey] = useState("");
  const [capturingHotkey, setCapturingHotkey] = useState(false);
  const [capturedModifiers, setCapturedModifiers] = useState("");
  const [hotkeyError, setHotkeyError] = useState("");
  const [hotkeyWarning, setHotkeyWarning] = useState<string | null>(null);
  const [fallback, setFallback] = useState<HotkeyFallback | null>(null);
  const [modelDownloaded, setModelDownloaded] = useState(false);
  const [engineRunning, setEngineRunning] = useState(false);
  const [engineLoading, setEngineLoading] = useState(false);
  const [engineLoadError, setEngineLoadError] = useState<string | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [progress, setProgress] = useState(0);
  const [stage, setStage] = useState("");
  const [downloadError, setDownloadError] = useState("");
  const [autoStart, setAutoStartValue] = useState(false);
  const [showOverlay, setShowOverlay] = useState(true);
  const [autoUpdate, setAutoUpdateValue] = useState(true);
  const [version, setVersion] = useState("");
  const [platform, setPlatform] = useState("darwin");
  const [checking, setChecking] = useState(false);
  const [updateStatus, setUpdateStatus] = useState("");
  const [pendingUpdate, setPendingUpdate] = useState<UpdateInfo | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [enhancementEnabled, setEnhancementEnabled] = useState(false);
  const [keyPresent, setKeyPresent] = useState<true | null>(null);
  const [connecting, setConnecting] = useState(false);
  const [connectError, setConnectError] = useState("");
  const [overrideText, setOverrideText] = useState("");
  const [overrideError, setOverrideError] = useState("");
  const [savedBadge, setSavedBadge] = useState(false);
  const [defaultModel, setDefaultModel] = useState("");
  const [vocabulary, setVocabularyList] = useState<VocabularyEntry[]>([]);
  const [view, setView] = useState<"main" | "vocabulary">("main");

  const lastSavedOverride = useRef("");
  const checkingRef = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const savedBadgeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const statusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Every timer dies with the panel.
  const later = useCallback((ms: number, fn: () => void) => {
    const id = setTimeout(() => {
      timers.current.delete(id);
      fn();
    }, ms);
    timers.current.add(id);
    return id;
  }, []);
  const cancel = useCallback((id: ReturnType<typeof setTimeout> | null) => {
    if (id === null) return;
    clearTimeout(id);
    timers.current.delete(id);
  }, []);
  useEffect(() => {
    const pending = timers.current;
    return () => {
      pending.forEach(clearTimeout);
      pending.clear();
    };
  }, []);

  // Opening: all calls at once; a failed one leaves its field at the initial value.
  useEffect(() => {
    let live = true;
    const calls = [
      listAudioDevices(),
      getHotkey(),
      getModelStatus(),
      getEngineStatus(),
      getAutoStart(),
      getAlwaysShowOverlay(),
      getAutoUpdate(),
      getVersion(),
      getPlatform(),
      getEnhancerEnabled(),
      getOpenRouterApiKey(),
      getEnhancerModel(),
      getEnhancerDefaultModel(),
      getVocabulary(),
    ] as const;
    Promise.allSettled(calls).then((results) => {
      if (!live) return;
      const [
        deviceList,
        hotkeyText,
        modelStatus,
        engineStatus,
        autoStartValue,
        overlayValue,
        autoUpdateValue,
        versionText,
        platformText,
        enhancerEnabled,
        apiKey,
        enhancerModel,
        defaultModelText,
        vocabularyList,
      ] = results;
      if (deviceList.status === "fulfilled") setDevices(deviceList.value.filter((d) => !isSteamStreaming(d)));
      setSelectedDevice(readSelectedMic());
      if (hotkeyText.status === "fulfilled") setHotkey(hotkeyText.value);
      if (modelStatus.status === "fulfilled") {
        setModelDownloaded(modelStatus.value.downloaded);
        if (modelStatus.value.downloading) {
          setDownloading(true);
          setStage("Downloading model...");
        }
      }
      if (engineStatus.status === "fulfilled") {
        setEngineRunning(engineStatus.value.running);
        setEngineLoading(engineStatus.value.loading);
        setEngineLoadError(engineStatus.value.loadError);
      }
      if (autoStartValue.status === "fulfilled") setAutoStartValue(autoStartValue.value);
      if (overlayValue.status === "fulfilled") setShowOverlay(overlayValue.value);
      if (autoUpdateValue.status === "fulfilled") setAutoUpdateValue(autoUpdateValue.value);
      if (versionText.status === "fulfilled") setVersion(versionText.value);
      if (platformText.status === "fulfilled") setPlatform(platformText.value);
      if (enhancerEnabled.status === "fulfilled") setEnhancementEnabled(enhancerEnabled.value);
      if (apiKey.status === "fulfilled") setKeyPresent(apiKey.value);
      if (enhancerModel.status === "fulfilled") {
        const stored = enhancerModel.value ?? "";
        // The stored text counts as saved, so opening never saves.
        lastSavedOverride.current = stored.trim();
        setOverrideText(stored);
        setOverrideError(overrideErrorFor(stored));
      }
      if (defaultModelText.status === "fulfilled") setDefaultModel(defaultModelText.value);
      if (vocabularyList.status === "fulfilled") setVocabularyList(vocabularyList.value);
      setLoaded(true);
    });

    getHotkeyFallback().then((value) => live && value && setFallback(value), () => {});
    getHotkeyWarning().then((value) => live && setHotkeyWarning(value), () => {});
    getPendingUpdate().then((value) => live && value && setPendingUpdate(value), () => {});

    const cleanups = [
      onDownloadProgress((event) => {
        if (event.type === "progress") {
          setProgress(event.percentage);
          setStage("Downloading model...");
        } else if (event.type === "installing") {
          setStage("Extracting model...");
        } else if (event.type === "complete") {
          setDownloading(false);
          setModelDownloaded(true);
          setStage("");
          loadModel().catch((reason) => console.error("auto-load after download:", reason));
        }
      }),
      onEngineStatusChanged((status) => {
        setEngineRunning(status.running);
        setEngineLoading(status.loading);
        setEngineLoadError(status.loadError);
      }),
      onHotkeyFallback((value) => setFallback(value)),
      onUpdateAvailable((info) => setPendingUpdate(info)),
    ];
    return () => {
      live = false;
      cleanups.forEach((cleanup) => cleanup());
    };
  }, []);

  // Hotkey capture takes every key press in the page until a full combination or Escape.
  useEffect(() => {
    if (!capturingHotkey) return;
    // The page learns that Command is down only from its own key events (see COMMAND_CODES).
    let commandHeld = false;
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.key === "Escape") {
        setCapturingHotkey(false);
        return;
      }
      if (isCommandKey(event)) commandHeld = true;
      const text = hotkeyFromEvent(event, commandHeld);
      if (text === null) {
        setCapturedModifiers(heldModifiers(event, commandHeld).join("+"));
        return;
      }
      setCapturingHotkey(false);
      updateHotkey(text).then(
        (result) => {
          if (result.success) {
            setHotkey(text);
            setHotkeyError("");
            setHotkeyWarning(null);
          } else {
            setHotkeyError(result.error || "Failed to set hotkey");
          }
        },
        () => setHotkeyError("Failed to set hotkey"),
      );
    };
    const onKeyUp = (event: KeyboardEvent) => {
      if (isCommandKey(event)) commandHeld = false;
      // The event still carries the state from before the key went up.
      const released = { ctrl: event.key === "Control", alt: event.key === "Alt", shift: event.key === "Shift" };
      const held = {
        ctrlKey: event.ctrlKey && !released.ctrl,
        altKey: event.altKey && !released.alt,
        shiftKey: event.shiftKey && !released.shift,
        metaKey: event.metaKey && !isCommandKey(event),
      };
      setCapturedModifiers(heldModifiers(held, commandHeld).join("+"));
    };
    // Keys let go while another window has the focus are never reported.
    const onBlur = () => {
      commandHeld = false;
      setCapturedModifiers("");
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
      setCapturedModifiers("");
    };
  }, [capturingHotkey]);

  // Override save: 300 ms after the last change of a valid text that differs from the stored one.
  useEffect(() => {
    const v = overrideText.trim();
    if (v !== "" && !MODEL_SLUG.test(v)) return;
    if (v === lastSavedOverride.current) return;
    const id = later(OVERRIDE_SAVE_DELAY_MS, () => {
      setEnhancerModel(v === "" ? null : v);
      lastSavedOverride.current = v;
      setSavedBadge(true);
      cancel(savedBadgeTimer.current);
      savedBadgeTimer.current = later(SAVED_BADGE_MS, () => setSavedBadge(false));
    });
    return () => cancel(id);
  }, [overrideText, later, cancel]);

  const handleDeviceChange = (value: string) => {
    setSelectedDevice(value);
    writeSelectedMic(value);
  };

  const startHotkeyCapture = () => {
    setHotkeyError("");
    setCapturingHotkey(true);
  };

  const dismissFallback = () => {
    clearHotkeyFallback().catch(() => {});
    setFallback(null);
  };

  const handleDownload = async () => {
    setDownloading(true);
    setProgress(0);
    setStage("Starting download...");
    setDownloadError("");
    try {
      const result = await downloadModel();
      if (!result.success) {
        setDownloadError(result.error || "Download failed");
        setDownloading(false);
      }
    } catch {
      setDownloadError("Download failed");
      setDownloading(false);
    }
  };

  const handleCancelDownload = async () => {
    try {
      await cancelDownload();
    } catch {
      // The download's own answer reports how it ended.
    }
    setDownloading(false);
    setStage("");
  };

  const handleConnect = async () => {
    setConnecting(true);
    setConnectError("");
    const result = await startOpenRouterOAuth();
    if (result.success) {
      setKeyPresent(true);
      await setEnhancerEnabled(true);
      setEnhancementEnabled(true);
    } else if (result.error !== OAUTH_CANCELLED) {
      setConnectError(result.error || "Connection failed. Please try again.");
    }
    setConnecting(false);
  };

  const handleDisconnect = async () => {
    await disconnectOpenRouter();
    setKeyPresent(null);
    setEnhancementEnabled(false);
    setOverrideText("");
    setOverrideError("");
  };

  const handleEnhancementToggle = async () => {
    if (!keyPresent && !enhancementEnabled) return;
    const next = !enhancementEnabled;
    await setEnhancerEnabled(next);
    setEnhancementEnabled(next);
  };

  const handleOverrideChange = (text: string) => {
    setOverrideText(text);
    setOverrideError(overrideErrorFor(text));
  };

  const toggleOverlay = async () => {
    const next = !showOverlay;
    await setAlwaysShowOverlay(next).catch(() => {});
    setShowOverlay(next);
  };

  const toggleAutoStart = async () => {
    const next = !autoStart;
    await setAutoStart(next).catch(() => {});
    setAutoStartValue(next);
  };

  const toggleAutoUpdate = async () => {
    const next = !autoUpdate;
    await setAutoUpdate(next);
    setAutoUpdateValue(next);
    // A newer version announces itself through "update-available".
    if (next) later(AUTO_UPDATE_CHECK_DELAY_MS, () => void checkForUpdates(true));
  };

  const handleCheckNow = async () => {
    if (checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    setUpdateStatus("");
    const result = await checkForUpdates(true);
    checkingRef.current = false;
    setChecking(false);
    if (!result.success) setUpdateStatus("Offline");
    else if (!result.info || !result.info.available) setUpdateStatus("Up to date");
    cancel(statusTimer.current);
    statusTimer.current = later(UPDATE_STATUS_MS, () => setUpdateStatus(""));
  };

  const handleUpdateDownload = async () => {
    if (!pendingUpdate) return;
    await openUrl(pendingUpdate.download_url).catch(() => {});
    await clearPendingUpdate().catch(() => {});
    setPendingUpdate(null);
  };

  const handleUpdateLater = () => {
    clearPendingUpdate().catch(() => {});
    setPendingUpdate(null);
    setUpdateStatus("");
  };

  const saveVocabulary = useCallback(async (entries: VocabularyEntry[]): Promise<string | null> => {
    const result = await setVocabulary(entries);
    if (!result.success) return result.error || "Could not save vocabulary";
    setVocabularyList(entries);
    return null;
  }, []);

  if (!loaded) {
    return (
      <div className="flex h-full w-full items-start justify-center p-4">
        <div className="flex items-center justify-center rounded-xl border border-zinc-700 bg-zinc-900 p-4">
          <Loader2 aria-label="Loading settings" className="h-5 w-5 animate-spin text-zinc-400" />
        </div>
      </div>
    );
  }

  if (view === "vocabulary") {
    return (
      <VocabularyPage
        entries={vocabulary}
        onSave={saveVocabulary}
        onBack={() => setView("main")}
        sentToOpenRouter={keyPresent === true && enhancementEnabled}
      />
    );
  }

  const wordCount =
    vocabulary.length === 0 ? "No words" : `${vocabulary.length} ${vocabulary.length === 1 ? "word" : "words"}`;

  return (
    <div className="eula-scroll flex h-full w-full flex-col gap-6 overflow-x-hidden overflow-y-auto rounded-xl border border-zinc-700 bg-zinc-900 p-4 text-sm text-zinc-100">
      <header className="flex items-center justify-between">
        <h1 className="text-base font-semibold">Mirelo Settings</h1>
        <button type="button" onClick={onClose} className={buttonClass}>
          Close
        </button>
      </header>

      <Section title="Microphone">
        {/* The web view's native menu list ignores the dark colours, so the control draws its own. */}
        <div className="relative">
          <select
            aria-label="Microphone"
            value={selectedDevice}
            onChange={(e) => handleDeviceChange(e.target.value)}
            className="w-full appearance-none rounded-md border border-zinc-700 bg-zinc-800 py-1.5 pr-8 pl-2 text-sm text-zinc-100"
          >
            <option value="">Default</option>
            {devices.map((device) => (
              <option key={device.id} value={device.id}>
                {device.label}
              </option>
            ))}
          </select>
          <ChevronDown className="pointer-events-none absolute top-1/2 right-2 h-4 w-4 -translate-y-1/2 text-zinc-400" />
        </div>
      </Section>

      <Section title="Dictation Hotkey">
        <div className="flex items-center gap-2">
          <div
            data-testid="hotkey-box"
            className={`min-w-0 flex-1 rounded-md border border-zinc-700 bg-zinc-800 px-2 py-1.5 font-mono text-sm ${
              capturingHotkey ? "animate-pulse text-yellow-400" : "text-zinc-100"
            }`}
          >
            {capturingHotkey ? "Press a key... (Esc to cancel)" : <HotkeyName text={hotkey || DEFAULT_HOTKEY} />}
            {capturingHotkey && capturedModifiers && (
              <span data-testid="hotkey-held" className="ml-2 text-zinc-100">
                {capturedModifiers}
              </span>
            )}
          </div>
          <button type="button" onClick={startHotkeyCapture} className={buttonClass}>
            Change
          </button>
        </div>
        {hotkeyError ? (
          <p className="mt-2 text-xs text-red-400">{hotkeyError}</p>
        ) : (
          hotkeyWarning && (
            <div className="mt-2 flex items-start gap-2 rounded-md border border-yellow-500/30 bg-yellow-500/10 p-2 text-xs text-yellow-300">
              <AlertTriangle className="mt-0.5 h-3.5 w-3.5 shrink-0" />
              <span className="min-w-0">{hotkeyWarning}</span>
            </div>
          )
        )}
        {fallback && (
          <div className="mt-2 flex items-start gap-2 rounded-md border border-yellow-500/30 bg-yellow-500/10 p-2 text-xs text-yellow-300">
            <AlertTriangle className="mt-0.5 h-3.5 w-3.5 shrink-0" />
            <span className="min-w-0 flex-1">
              Your saved hotkey{" "}
              <span className="font-mono">
                <HotkeyName text={fallback.original} />
              </span>{" "}
              was unavailable. Using{" "}
              <span className="font-mono">
                <HotkeyName text={fallback.fallback} />
              </span>{" "}
              for now; Mirelo tries your saved hotkey again next
              launch.
            </span>
            <button type="button" onClick={dismissFallback} className="shrink-0 underline hover:text-yellow-200">
              Dismiss
            </button>
          </div>
        )}
      </Section>

      <Section title="Transcription Engine">
        {!downloading && modelDownloaded ? (
          <div className="flex flex-col gap-2">
            <div className="flex items-center gap-2">
              <span
                className={`h-2 w-2 rounded-full ${
                  engineRunning ? "bg-green-400" : engineLoading ? "bg-yellow-400" : "bg-zinc-500"
                }`}
              />
              <span className={engineRunning ? "text-green-400" : engineLoading ? "text-yellow-400" : "text-zinc-500"}>
                {engineRunning ? "Running" : engineLoading ? "Starting..." : "Stopped"}
              </span>
            </div>
            {!engineRunning && !engineLoading && (
              <>
                <p className="text-xs text-red-400">
                  {engineLoadError
                    ? `The speech model failed to load: ${engineLoadError}`
                    : "The speech model isn't running."}
                </p>
                <div>
                  <button type="button" onClick={handleDownload} className={buttonClass}>
                    Repair model
                  </button>
                </div>
                {downloadError && <p className="text-xs text-red-400">{downloadError}</p>}
              </>
            )}
          </div>
        ) : downloading ? (
          <div className="flex flex-col gap-2">
            <p className="text-xs text-zinc-300">{stage}</p>
            <div className="h-2 w-full overflow-hidden rounded-full bg-zinc-800">
              <div
                role="progressbar"
                aria-valuenow={progress}
                aria-valuemin={0}
                aria-valuemax={100}
                className="h-full bg-blue-500 transition-[width] duration-300"
                style={{ width: `${Math.max(0, Math.min(100, progress))}%` }}
              />
            </div>
            <div>
              <button type="button" onClick={handleCancelDownload} className={buttonClass}>
                Cancel
              </button>
            </div>
          </div>
        ) : (
          <div className="flex flex-col gap-2">
            <div>
              <button
                type="button"
                onClick={handleDownload}
                className="rounded-md bg-blue-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-blue-500"
              >
                Download Model (~680MB)
              </button>
            </div>
            {downloadError && <p className="text-xs text-red-400">{downloadError}</p>}
          </div>
        )}
      </Section>

      <Section title="AI Enhancement via OpenRouter">
        {keyPresent ? (
          <div className="flex flex-col gap-3">
            <div className="flex items-center gap-3">
              <span className="flex items-center gap-1 text-green-400">
                <Check className="h-4 w-4" />
                Connected
              </span>
              <button type="button" onClick={handleDisconnect} className={buttonClass}>
                Disconnect
              </button>
              <div className="ml-auto">
                <Toggle enabled={enhancementEnabled} onToggle={handleEnhancementToggle} label="AI Enhancement" />
              </div>
            </div>
            <details className="text-xs text-zinc-400">
              <summary className="cursor-pointer select-none">Advanced</summary>
              <div className="mt-2 flex flex-col gap-1">
                <div className="flex items-center gap-2">
                  <label htmlFor="model-override" className="text-zinc-300">
                    Model override
                  </label>
                  {savedBadge && <span className="text-green-400">Saved</span>}
                </div>
                <input
                  id="model-override"
                  type="text"
                  spellCheck={false}
                  autoCapitalize="off"
                  autoCorrect="off"
                  value={overrideText}
                  placeholder={defaultModel || "provider/model-name"}
                  onChange={(e) => handleOverrideChange(e.target.value)}
                  className={`rounded-md border bg-zinc-800 px-2 py-1.5 font-mono text-xs text-zinc-100 ${
                    overrideError ? "border-red-500" : "border-zinc-700"
                  }`}
                />
                {overrideError && <p className="text-red-400">{overrideError}</p>}
              </div>
            </details>
          </div>
        ) : (
          <div className="flex flex-col gap-2">
            <div>
              <button
                type="button"
                onClick={handleConnect}
                disabled={connecting}
                className="flex items-center gap-2 rounded-md bg-zinc-100 px-3 py-1.5 text-sm font-medium text-zinc-900 hover:bg-white disabled:cursor-not-allowed disabled:opacity-60"
              >
                {connecting ? (
                  <>
                    <Loader2 className="h-4 w-4 animate-spin" />
                    Waiting for browser...
                  </>
                ) : (
                  <>
                    Connect with OpenRouter
                    <ExternalLink className="h-4 w-4" />
                  </>
                )}
              </button>
            </div>
            {connecting && (
              <div>
                <button type="button" onClick={() => cancelOpenRouterOAuth().catch(() => {})} className={buttonClass}>
                  Cancel
                </button>
              </div>
            )}
            {connectError && <p className="text-xs text-red-400">{connectError}</p>}
          </div>
        )}
      </Section>

      <Section title="Preferences" ruled>
        <div className="flex flex-col gap-3">
          <button
            type="button"
            onClick={() => setView("vocabulary")}
            className="-mx-1 flex items-center justify-between rounded-md px-1 py-1 text-left hover:bg-zinc-800"
          >
            <span>Vocabulary</span>
            <span className="flex items-center gap-1 text-xs text-zinc-400">
              {wordCount}
              <ChevronRight className="h-4 w-4" />
            </span>
          </button>
          <div className="flex items-center justify-between">
            <span>Show Status Indicator</span>
            <Toggle enabled={showOverlay} onToggle={toggleOverlay} label="Show Status Indicator" />
          </div>
          <div className="flex items-center justify-between">
            <span>{platform === "darwin" ? "Start with macOS" : "Start at login"}</span>
            <Toggle
              enabled={autoStart}
              onToggle={toggleAutoStart}
              label={platform === "darwin" ? "Start with macOS" : "Start at login"}
            />
          </div>
          <div className="flex items-center justify-between">
            <span className="flex items-center gap-2">
              Automatic Updates
              {!pendingUpdate &&
                (updateStatus ? (
                  <span className={`text-xs ${updateStatus === "Up to date" ? "text-zinc-400" : "text-yellow-400"}`}>
                    {updateStatus}
                  </span>
                ) : (
                  <button
                    type="button"
                    onClick={handleCheckNow}
                    className="rounded px-1.5 py-0.5 text-[11px] text-zinc-400 hover:bg-zinc-800 hover:text-zinc-200"
                  >
                    {checking ? "checking..." : "Check now"}
                  </button>
                ))}
            </span>
            <Toggle enabled={autoUpdate} onToggle={toggleAutoUpdate} label="Automatic Updates" />
          </div>
          {pendingUpdate && (
            <div className="flex flex-col gap-2 rounded-md border border-blue-500/30 bg-blue-500/10 p-2 text-xs text-blue-200">
              <span className="flex items-center gap-1">
                <Check className="h-3.5 w-3.5 shrink-0" />
                Mirelo v{pendingUpdate.latest_version} is available (you have v{pendingUpdate.current_version}).
              </span>
              <div className="flex gap-2">
                <button
                  type="button"
                  onClick={handleUpdateDownload}
                  className="flex items-center gap-1 rounded-md bg-blue-600 px-2 py-1 text-white hover:bg-blue-500"
                >
                  Download
                  <ExternalLink className="h-3 w-3" />
                </button>
                <button type="button" onClick={handleUpdateLater} className={buttonClass}>
                  Later
                </button>
              </div>
            </div>
          )}
        </div>
      </Section>

      <Section ruled>
        <p className="text-center text-xs text-zinc-500">v{version || "..."}</p>
      </Section>
    </div>
  );
}
