import { useCallback, useEffect, useRef, useState } from "react";
import {
  errorText,
  getAlwaysShowOverlay,
  getEulaStatus,
  hideWindow,
  loadModel,
  onCancelRecording,
  onCaptureCapReached,
  onCloseRequested,
  onEngineStatusChanged,
  onHotkeyLongPress,
  onShowSettings,
  onToggleRecording,
  onWindowMoved,
  pasteText,
  savePillPosition,
  setIgnoreMouse,
  setWindowMode,
  startPillDrag,
  transcribePcm,
  type WindowMode,
  type WindowPosition,
} from "./api";
import { ErrorToast } from "./components/ErrorToast";
import { EulaGate } from "./components/EulaGate";
import { Settings } from "./components/Settings";
import { StatusPill } from "./components/StatusPill";
import { useRecorder } from "./hooks/useRecorder";
import { CAPTURE_CAP_HINT_KEY, HOTKEY_HOLD_HINT_KEY } from "./lib/errorMessages";
import { readSelectedMic } from "./lib/selectedMic";

export type AppState = "idle" | "starting" | "recording" | "processing" | "pasting" | "error";
export type EulaState = "checking" | "needed" | "accepted";

export const ERROR_TOAST_MS = 12000;
// Covers the longest legitimate cycle: decoding a capture at the length cap plus the
// enhancer's network time-out.
export const PROCESSING_DEADLINE_MS = 240000;
export const HIDE_WHEN_IDLE_MS = 50;
export const PILL_SAVE_DELAY_MS = 400;
export const MODEL_NOT_READY = "Model not ready — open Settings to download";

export function windowModeFor(eulaState: EulaState, showSettings: boolean, appState: AppState): WindowMode {
  if (eulaState === "needed" || showSettings) return "settings";
  return appState === "error" ? "error" : "pill";
}

const ignore = () => {};

export default function App() {
  const recorder = useRecorder();
  const [appState, setAppStateValue] = useState<AppState>("idle");
  const [showSettings, setShowSettingsValue] = useState(false);
  const [errorMsg, setErrorMsg] = useState("");
  const [alwaysShowOverlay, setAlwaysShowOverlay] = useState(true);
  const [eulaState, setEulaState] = useState<EulaState>("checking");
  const [eulaText, setEulaText] = useState("");

  // Event handlers read these at the moment the event arrives, not as they were when the
  // handler was installed.
  const appStateRef = useRef<AppState>("idle");
  const showSettingsRef = useRef(false);
  const modelLoadedRef = useRef(false);
  const generation = useRef(0);
  const pendingLongPressHint = useRef(false);
  const pendingCapHint = useRef(false);
  const errorTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pillDragInProgress = useRef(false);
  const pillSaveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastMoved = useRef<WindowPosition | null>(null);
  const lastMode = useRef<WindowMode | null>(null);

  const setAppState = useCallback((next: AppState) => {
    appStateRef.current = next;
    setAppStateValue(next);
  }, []);
  const setShowSettings = useCallback((next: boolean) => {
    showSettingsRef.current = next;
    setShowSettingsValue(next);
  }, []);
  // Only the cycle reads the model flag, and only through this ref; it never changes the screen.
  const setModelLoaded = useCallback((next: boolean) => {
    modelLoadedRef.current = next;
  }, []);

  const clearErrorTimer = useCallback(() => {
    if (errorTimer.current !== null) clearTimeout(errorTimer.current);
    errorTimer.current = null;
  }, []);

  const showErrorAndReset = useCallback(
    (message: string) => {
      // A real failure drops an owed cap hint so that it cannot surface after a later recording.
      if (message !== CAPTURE_CAP_HINT_KEY) pendingCapHint.current = false;
      generation.current += 1;
      setErrorMsg(message);
      setAppState("error");
      clearErrorTimer();
      errorTimer.current = setTimeout(() => {
        errorTimer.current = null;
        setAppState("idle");
        setErrorMsg("");
      }, ERROR_TOAST_MS);
    },
    [clearErrorTimer, setAppState],
  );

  const handleToggleRecording = useCallback(async () => {
    let state = appStateRef.current;
    if (state === "error") {
      clearErrorTimer();
      setErrorMsg("");
      setAppState("idle");
      state = "idle";
    }

    if (state === "idle") {
      if (!modelLoadedRef.current) {
        showErrorAndReset(MODEL_NOT_READY);
        return;
      }
      const g = generation.current;
      setAppState("starting");
      const deviceId = readSelectedMic() || null;
      // The start settles after the cycle may have moved on (stopped, cancelled, timed out);
      // only a cycle still waiting for it takes its outcome.
      const stillStarting = () => generation.current === g && appStateRef.current === "starting";
      try {
        await recorder.startRecording(deviceId);
        if (stillStarting()) setAppState("recording");
      } catch (reason) {
        if (stillStarting()) showErrorAndReset(errorText(reason));
      }
      return;
    }

    if (state === "starting" || state === "recording") {
      const g = generation.current;
      const abandoned = () => generation.current !== g;
      setAppState("processing");
      try {
        const samples = await recorder.stopRecording();
        if (abandoned()) return;
        if (samples.length === 0) {
          showErrorAndReset("No audio captured");
          return;
        }
        const result = await transcribePcm(samples);
        if (abandoned()) return;
        if (!result.success || !result.text) {
          showErrorAndReset(result.message || result.error || "No speech detected");
          return;
        }
        setAppState("pasting");
        const pasted = await pasteText(result.text);
        if (abandoned()) return;
        if (!pasted.success) {
          showErrorAndReset(pasted.error || "Paste failed");
          return;
        }
        setAppState("idle");
        if (pendingCapHint.current) {
          pendingCapHint.current = false;
          pendingLongPressHint.current = false;
          showErrorAndReset(CAPTURE_CAP_HINT_KEY);
        } else if (pendingLongPressHint.current) {
          pendingLongPressHint.current = false;
          showErrorAndReset(HOTKEY_HOLD_HINT_KEY);
        }
      } catch (reason) {
        if (!abandoned()) showErrorAndReset(errorText(reason));
      }
    }
    // "processing" and "pasting": a press does nothing.
  }, [clearErrorTimer, recorder, setAppState, showErrorAndReset]);

  const handleCloseSettings = useCallback(async () => {
    try {
      setAlwaysShowOverlay(await getAlwaysShowOverlay());
    } catch {
      // Keep the value read before.
    }
    setShowSettings(false);
  }, [setShowSettings]);

  // Start-up: the EULA decides everything else.
  useEffect(() => {
    let live = true;
    getEulaStatus().then(
      (status) => {
        if (!live) return;
        setEulaText(status.text);
        setEulaState(status.accepted ? "accepted" : "needed");
      },
      (reason) => console.warn("get_eula_status failed:", errorText(reason)),
    );
    return () => {
      live = false;
    };
  }, []);

  const accepted = eulaState === "accepted";

  useEffect(() => {
    if (!accepted) return;
    let live = true;
    getAlwaysShowOverlay().then(
      (value) => live && setAlwaysShowOverlay(value),
      ignore,
    );
    // Before the model is downloaded the load fails; the settings panel offers the download.
    loadModel().then(
      () => live && setModelLoaded(true),
      () => live && setModelLoaded(false),
    );
    const cleanups = [
      onEngineStatusChanged((status) => setModelLoaded(status.running)),
      onToggleRecording(() => {
        if (!showSettingsRef.current) void handleToggleRecording();
      }),
      onCancelRecording(() => {
        const state = appStateRef.current;
        if (state !== "starting" && state !== "recording") return;
        recorder.cancelRecording().catch(ignore);
        pendingLongPressHint.current = false;
        pendingCapHint.current = false;
        // A start still in flight belongs to the discarded cycle.
        generation.current += 1;
        setAppState("idle");
      }),
      onCaptureCapReached(() => {
        const state = appStateRef.current;
        if (state !== "starting" && state !== "recording") return;
        pendingCapHint.current = true;
        void handleToggleRecording();
      }),
      onHotkeyLongPress(() => {
        if (!showSettingsRef.current) pendingLongPressHint.current = true;
      }),
      onShowSettings(() => setShowSettings(!showSettingsRef.current)),
      // A close from the window manager ends where the panel's own Close ends; elsewhere it
      // hides the window, as the shell does for a page that does not ask.
      onCloseRequested(() => {
        if (showSettingsRef.current) void handleCloseSettings();
        else hideWindow().catch(ignore);
      }),
      onWindowMoved((position) => {
        if (!pillDragInProgress.current || lastMode.current !== "pill") return;
        lastMoved.current = position;
        if (pillSaveTimer.current !== null) clearTimeout(pillSaveTimer.current);
        pillSaveTimer.current = setTimeout(() => {
          pillSaveTimer.current = null;
          pillDragInProgress.current = false;
          const spot = lastMoved.current;
          if (spot) savePillPosition(spot.x, spot.y).catch(ignore);
        }, PILL_SAVE_DELAY_MS);
      }),
    ];
    return () => {
      live = false;
      cleanups.forEach((cleanup) => cleanup());
    };
  }, [accepted, handleCloseSettings, handleToggleRecording, recorder, setAppState, setModelLoaded, setShowSettings]);

  // Unmount: no timer of this page may fire into a discarded tree.
  useEffect(
    () => () => {
      clearErrorTimer();
      if (pillSaveTimer.current !== null) clearTimeout(pillSaveTimer.current);
    },
    [clearErrorTimer],
  );

  // A cycle stuck in processing or pasting is abandoned; entering either state starts afresh.
  useEffect(() => {
    if (appState !== "processing" && appState !== "pasting") return;
    const timer = setTimeout(() => showErrorAndReset("transcription timed out"), PROCESSING_DEADLINE_MS);
    return () => clearTimeout(timer);
  }, [appState, showErrorAndReset]);

  useEffect(() => {
    if (!accepted || appState !== "idle" || showSettings || alwaysShowOverlay) return;
    const timer = setTimeout(() => hideWindow().catch(ignore), HIDE_WHEN_IDLE_MS);
    return () => clearTimeout(timer);
  }, [accepted, appState, showSettings, alwaysShowOverlay]);

  const mode = windowModeFor(eulaState, showSettings, appState);
  const decided = eulaState !== "checking";

  // The mode is applied on the next frame, once the new screen is drawn. A hidden web view
  // draws nothing and delivers no frames: waiting for one there would leave the window hidden
  // (after "I Agree" the program has hidden it to re-place it), so a hidden page asks at once,
  // also when it is hidden while its frame is still pending.
  useEffect(() => {
    if (!decided) return;
    lastMode.current = mode;
    let sent = false;
    const send = () => {
      if (sent) return;
      sent = true;
      cancelAnimationFrame(frame);
      document.removeEventListener("visibilitychange", sendIfHidden);
      setWindowMode(mode).catch(ignore);
    };
    const sendIfHidden = () => {
      if (document.visibilityState === "hidden") send();
    };
    const frame = requestAnimationFrame(send);
    document.addEventListener("visibilitychange", sendIfHidden);
    sendIfHidden();
    return () => {
      cancelAnimationFrame(frame);
      document.removeEventListener("visibilitychange", sendIfHidden);
    };
  }, [decided, mode]);

  useEffect(() => {
    if (!decided) return;
    const through = mode === "error" ? true : mode === "settings" ? false : appState === "pasting";
    setIgnoreMouse(through).catch(ignore);
  }, [decided, eulaState, mode, appState]);

  const handleDragStart = useCallback(() => {
    pillDragInProgress.current = true;
    startPillDrag().catch(ignore);
  }, []);

  const handleEulaAccepted = useCallback(() => setEulaState("accepted"), []);

  if (eulaState === "checking") return <div className="h-full w-full" />;
  if (eulaState === "needed") return <EulaGate text={eulaText} onAccept={handleEulaAccepted} />;
  if (showSettings) return <Settings onClose={handleCloseSettings} />;
  if (appState === "error") return <ErrorToast errorMsg={errorMsg} />;
  return <StatusPill state={appState} alwaysShowOverlay={alwaysShowOverlay} onDragStart={handleDragStart} />;
}
