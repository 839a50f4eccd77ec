// Command, event and window bindings over the bridge that the desktop shell injects as
// `window.__MIRELO__`. Rejections from the bridge are the back end's error texts (plain strings).

export type UnlistenFn = () => void;

export interface MireloBridge {
  invoke(command: string, args?: object | ArrayBuffer | Uint8Array): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __MIRELO__?: MireloBridge;
  }
}

export type WindowMode = "pill" | "settings" | "error";

export interface TranscribeResult {
  success: boolean;
  text: string;
  message: string;
  error: string;
}

export interface EngineStatus {
  available: boolean;
  running: boolean;
  loading: boolean;
  loadError: string | null;
}

export interface ModelStatus {
  downloaded: boolean;
  available: boolean;
  downloading: boolean;
}

export type DownloadProgress =
  | { type: "progress"; downloaded_bytes: number; total_bytes: number; percentage: number }
  | { type: "installing"; percentage: number }
  | { type: "complete"; percentage: number };

export interface SimpleResult {
  success: boolean;
  error: string | null;
}

export interface OutcomeResult {
  success: boolean;
  error?: string;
}

export interface AudioDevice {
  id: string;
  label: string;
  isDefault: boolean;
}

export interface VocabularyEntry {
  heard: string[];
  write: string;
}

export interface HotkeyResult {
  success: boolean;
  hotkey: string;
  error: string | null;
}

export interface HotkeyFallback {
  original: string;
  fallback: string;
}

export interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version: string;
  download_url: string;
}

export type UpdateCheckResult =
  | { success: true; info: UpdateInfo | null }
  | { success: false; error: string };

export interface EulaStatus {
  accepted: boolean;
  currentHash: string;
  text: string;
}

export interface WindowPosition {
  x: number;
  y: number;
}

export const DEFAULT_HOTKEY = "`";
export const OAUTH_CANCELLED = "OAuth flow cancelled";
/** Local storage key of the chosen microphone; empty or absent means the system default. */
export const SELECTED_MIC_KEY = "selectedMicId";
const WINDOW_MOVED_EVENT = "mirelo://window-moved";
const CLOSE_REQUESTED_EVENT = "mirelo://close-requested";

/** The text of a rejection: an error object's message, otherwise the rejected value as text. */
export function errorText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  if (reason === undefined || reason === null) return "";
  return String(reason);
}

function bridge(): MireloBridge {
  const b = window.__MIRELO__;
  if (!b) throw "bridge unavailable";
  return b;
}

function invoke<T>(command: string, args?: object | Uint8Array): Promise<T> {
  try {
    return bridge().invoke(command, args) as Promise<T>;
  } catch (reason) {
    return Promise.reject(reason);
  }
}

async function outcome(call: Promise<unknown>): Promise<OutcomeResult> {
  try {
    await call;
    return { success: true };
  } catch (reason) {
    return { success: false, error: errorText(reason) };
  }
}

/**
 * Turns a pending subscription into a synchronous cleanup. Cleanup may run before the
 * subscription is in place (a component unmounted quickly); the subscription is then removed
 * the moment it arrives, so no handler outlives its owner.
 */
export function makeCleanup(subscription: Promise<UnlistenFn>): UnlistenFn {
  let unlisten: UnlistenFn | null = null;
  let cleaned = false;
  subscription.then(
    (fn) => {
      if (cleaned) fn();
      else unlisten = fn;
    },
    (reason) => console.warn("subscription refused:", errorText(reason)),
  );
  return () => {
    if (cleaned) return;
    cleaned = true;
    const fn = unlisten;
    unlisten = null;
    fn?.();
  };
}

function subscribe(event: string, handler: (payload: unknown) => void): UnlistenFn {
  let subscription: Promise<UnlistenFn>;
  try {
    subscription = bridge().listen(event, handler);
  } catch (reason) {
    subscription = Promise.reject(reason);
  }
  return makeCleanup(subscription);
}

function toBytes(answer: unknown): ArrayBuffer {
  if (answer instanceof ArrayBuffer) return answer;
  if (ArrayBuffer.isView(answer)) {
    const view = answer as ArrayBufferView;
    return view.buffer.slice(view.byteOffset, view.byteOffset + view.byteLength) as ArrayBuffer;
  }
  return new ArrayBuffer(0);
}

// ---- recording cycle ----

export function transcribePcm(samples: Float32Array): Promise<TranscribeResult> {
  return invoke("transcribe_pcm", new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength));
}

export async function loadModel(): Promise<void> {
  await invoke("load_model");
}

export async function startCapture(deviceId?: string | null): Promise<void> {
  await invoke("start_capture", { deviceId: deviceId ? deviceId : null });
}

export async function stopCapture(): Promise<Float32Array> {
  const bytes = toBytes(await invoke("stop_capture"));
  return new Float32Array(bytes, 0, Math.floor(bytes.byteLength / 4));
}

export async function cancelCapture(): Promise<void> {
  await invoke("cancel_capture");
}

export function pasteText(text: string): Promise<OutcomeResult> {
  return outcome(invoke("paste_text", { text }));
}

// ---- devices, engine, model ----

export function listAudioDevices(): Promise<AudioDevice[]> {
  return invoke("list_audio_devices");
}

export function getEngineStatus(): Promise<EngineStatus> {
  return invoke("engine_status");
}

export function getModelStatus(): Promise<ModelStatus> {
  return invoke("model_status");
}

export function downloadModel(): Promise<SimpleResult> {
  return invoke("download_model");
}

export function cancelDownload(): Promise<SimpleResult> {
  return invoke("cancel_model_download");
}

// ---- hotkey ----

export function updateHotkey(hotkey: string): Promise<HotkeyResult> {
  return invoke("update_hotkey", { hotkey });
}

export async function getHotkey(): Promise<string> {
  const hotkey = await invoke<string | null>("get_current_hotkey");
  return hotkey ?? DEFAULT_HOTKEY;
}

export function getHotkeyWarning(): Promise<string | null> {
  return invoke("get_hotkey_warning");
}

export function getHotkeyFallback(): Promise<HotkeyFallback | null> {
  return invoke("get_hotkey_fallback");
}

export async function clearHotkeyFallback(): Promise<void> {
  await invoke("clear_hotkey_fallback");
}

// ---- window ----

export async function hideWindow(): Promise<void> {
  await invoke("hide_window");
}

export async function setWindowMode(mode: WindowMode): Promise<void> {
  await invoke("set_window_mode", { mode });
}

export async function setIgnoreMouse(ignore: boolean): Promise<void> {
  await invoke("set_click_through", { enable: ignore });
}

export async function savePillPosition(x: number, y: number): Promise<void> {
  await invoke("save_pill_position", { x, y });
}

export async function startPillDrag(): Promise<void> {
  await invoke("plugin:window|start_dragging");
}

export function onWindowMoved(callback: (position: WindowPosition) => void): UnlistenFn {
  return subscribe(WINDOW_MOVED_EVENT, (payload) => callback(payload as WindowPosition));
}

/** The window manager asked to close the window (Alt+F4); while subscribed, the page decides. */
export function onCloseRequested(callback: () => void): UnlistenFn {
  return subscribe(CLOSE_REQUESTED_EVENT, () => callback());
}

// ---- EULA and application ----

export function getEulaStatus(): Promise<EulaStatus> {
  return invoke("get_eula_status");
}

export async function acceptEula(): Promise<void> {
  await invoke("accept_eula");
}

export async function quitApp(): Promise<void> {
  await invoke("quit_app");
}

export function getPlatform(): Promise<string> {
  return invoke("get_platform");
}

export function getVersion(): Promise<string> {
  return invoke("get_version");
}

export async function openUrl(url: string): Promise<void> {
  await invoke("open_url", { url });
}

// ---- preferences ----

export function getAutoStart(): Promise<boolean> {
  return invoke("get_auto_start");
}

export function getAlwaysShowOverlay(): Promise<boolean> {
  return invoke("get_always_show_overlay");
}

function withoutNullError(result: SimpleResult): OutcomeResult {
  return result.error === null || result.error === undefined
    ? { success: result.success }
    : { success: result.success, error: result.error };
}

export async function setAutoStart(enabled: boolean): Promise<OutcomeResult> {
  return withoutNullError(await invoke<SimpleResult>("set_auto_start", { enabled }));
}

export async function setAlwaysShowOverlay(enabled: boolean): Promise<OutcomeResult> {
  return withoutNullError(await invoke<SimpleResult>("set_always_show_overlay", { enabled }));
}

export function getAutoUpdate(): Promise<boolean> {
  return invoke("get_auto_update_enabled");
}

export function setAutoUpdate(enabled: boolean): Promise<OutcomeResult> {
  return outcome(invoke("set_auto_update_enabled", { enabled }));
}

// ---- updates ----

export async function checkForUpdates(manual = true): Promise<UpdateCheckResult> {
  try {
    const info = await invoke<UpdateInfo | null>("check_for_updates", { manual });
    return { success: true, info: info ?? null };
  } catch (reason) {
    return { success: false, error: errorText(reason) };
  }
}

export function getPendingUpdate(): Promise<UpdateInfo | null> {
  return invoke("get_pending_update");
}

export async function clearPendingUpdate(): Promise<void> {
  await invoke("clear_pending_update");
}

// ---- enhancement and OpenRouter ----

export function getEnhancerEnabled(): Promise<boolean> {
  return invoke("is_enhancer_enabled");
}

export function setEnhancerEnabled(enabled: boolean): Promise<OutcomeResult> {
  return outcome(invoke("set_enhancer_enabled", { enabled }));
}

export function getEnhancerModel(): Promise<string | null> {
  return invoke("get_enhancer_model");
}

export function setEnhancerModel(model: string | null): Promise<OutcomeResult> {
  return outcome(invoke("set_enhancer_model", { model }));
}

export function getEnhancerDefaultModel(): Promise<string> {
  return invoke("enhancer_default_model");
}

export async function getOpenRouterApiKey(): Promise<true | null> {
  return (await invoke<boolean>("enhancer_has_api_key")) ? true : null;
}

export function startOpenRouterOAuth(): Promise<OutcomeResult> {
  return outcome(invoke("initiate_openrouter_oauth"));
}

export async function cancelOpenRouterOAuth(): Promise<void> {
  await invoke("cancel_openrouter_oauth");
}

export function disconnectOpenRouter(): Promise<OutcomeResult> {
  return outcome(invoke("enhancer_clear_api_key"));
}

// ---- vocabulary ----

export function getVocabulary(): Promise<VocabularyEntry[]> {
  return invoke("get_vocabulary");
}

export function setVocabulary(entries: VocabularyEntry[]): Promise<OutcomeResult> {
  return outcome(invoke("set_vocabulary", { entries }));
}

// ---- events ----

export function onToggleRecording(callback: () => void): UnlistenFn {
  return subscribe("hotkey-pressed", () => callback());
}

export function onShowSettings(callback: () => void): UnlistenFn {
  return subscribe("show-settings", () => callback());
}

export function onCancelRecording(callback: () => void): UnlistenFn {
  return subscribe("cancel-recording", () => callback());
}

export function onCaptureCapReached(callback: () => void): UnlistenFn {
  return subscribe("capture-cap-reached", () => callback());
}

export function onHotkeyLongPress(callback: (heldMs: number) => void): UnlistenFn {
  return subscribe("hotkey-long-press", (payload) => callback(payload as number));
}

export function onEngineStatusChanged(callback: (status: EngineStatus) => void): UnlistenFn {
  return subscribe("engine-status-changed", (payload) => callback(payload as EngineStatus));
}

export function onDownloadProgress(callback: (progress: DownloadProgress) => void): UnlistenFn {
  return subscribe("download-progress", (payload) => callback(payload as DownloadProgress));
}

export function onHotkeyFallback(callback: (fallback: HotkeyFallback) => void): UnlistenFn {
  return subscribe("hotkey-fallback", (payload) => callback(payload as HotkeyFallback));
}

export function onUpdateAvailable(callback: (info: UpdateInfo) => void): UnlistenFn {
  return subscribe("update-available", (payload) => callback(payload as UpdateInfo));
}
