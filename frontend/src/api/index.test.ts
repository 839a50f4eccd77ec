import { describe, expect, test } from "vitest";
import * as api from ".";
import { FakeBridge } from "../test/fakeBridge";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("command bindings", () => {
  test.each([
    ["startCapture with an id", () => api.startCapture("pulse:mic"), "start_capture", { deviceId: "pulse:mic" }],
    ["startCapture without an id", () => api.startCapture(), "start_capture", { deviceId: null }],
    ["startCapture with an empty id", () => api.startCapture(""), "start_capture", { deviceId: null }],
    ["setIgnoreMouse", () => api.setIgnoreMouse(true), "set_click_through", { enable: true }],
    ["savePillPosition", () => api.savePillPosition(12, -40), "save_pill_position", { x: 12, y: -40 }],
    ["setWindowMode", () => api.setWindowMode("error"), "set_window_mode", { mode: "error" }],
    ["checkForUpdates default", () => api.checkForUpdates(), "check_for_updates", { manual: true }],
    ["checkForUpdates automatic", () => api.checkForUpdates(false), "check_for_updates", { manual: false }],
    ["setEnhancerModel null", () => api.setEnhancerModel(null), "set_enhancer_model", { model: null }],
    ["pasteText", () => api.pasteText("hi "), "paste_text", { text: "hi " }],
    ["updateHotkey", () => api.updateHotkey("Ctrl+K"), "update_hotkey", { hotkey: "Ctrl+K" }],
    ["startPillDrag", () => api.startPillDrag(), "plugin:window|start_dragging", undefined],
  ])("%s sends the contract's keys", async (_name, call, command, args) => {
    const fake = new FakeBridge().install();
    fake.on(command, () => null);
    await call();
    expect(fake.calls).toEqual([{ command, args }]);
  });

  test("samples travel as raw little-endian bytes both ways", async () => {
    const fake = new FakeBridge().install();
    const recorded = new Float32Array([0.5, -0.25, 1.5]);
    fake.answer("stop_capture", recorded.buffer.slice(0));
    fake.on("transcribe_pcm", (body) => {
      expect(body).toBeInstanceOf(Uint8Array);
      return { success: true, text: String(new Float32Array((body as Uint8Array).slice().buffer)), message: "", error: "" };
    });
    const samples = await api.stopCapture();
    expect(Array.from(samples)).toEqual([0.5, -0.25, 1.5]);
    // A view into a larger buffer must send only its own bytes.
    const view = new Float32Array([9, 0.5, -0.25, 9]).subarray(1, 3);
    expect((await api.transcribePcm(view)).text).toBe("0.5,-0.25");
  });

  test.each([
    ["a null hotkey reads as the backquote", "get_current_hotkey", null, () => api.getHotkey(), "`"],
    ["a stored hotkey is kept", "get_current_hotkey", "F8", () => api.getHotkey(), "F8"],
    ["no api key reads as null", "enhancer_has_api_key", false, () => api.getOpenRouterApiKey(), null],
    ["an api key reads as true", "enhancer_has_api_key", true, () => api.getOpenRouterApiKey(), true],
    ["a null error is dropped", "set_auto_start", { success: true, error: null }, () => api.setAutoStart(true), { success: true }],
    ["an error text is kept", "set_always_show_overlay", { success: false, error: "disk" }, () => api.setAlwaysShowOverlay(false), { success: false, error: "disk" }],
    ["a check without news", "check_for_updates", null, () => api.checkForUpdates(), { success: true, info: null }],
  ])("%s", async (_name, command, answer, call, expected) => {
    new FakeBridge().install().answer(command, answer);
    expect(await call()).toEqual(expected);
  });

  test.each([
    ["pasteText", "paste_text", () => api.pasteText("x")],
    ["setVocabulary", "set_vocabulary", () => api.setVocabulary([])],
    ["setAutoUpdate", "set_auto_update_enabled", () => api.setAutoUpdate(true)],
    ["startOpenRouterOAuth", "initiate_openrouter_oauth", () => api.startOpenRouterOAuth()],
    ["checkForUpdates", "check_for_updates", () => api.checkForUpdates()],
  ])("%s turns a rejection into a failed outcome", async (_name, command, call) => {
    new FakeBridge().install().reject(command, "boom");
    expect(await call()).toEqual({ success: false, error: "boom" });
  });

  test("bindings that pass rejections on reject with the plain text", async () => {
    new FakeBridge().install().reject("start_capture", "EULA not accepted");
    await expect(api.startCapture()).rejects.toBe("EULA not accepted");
    await expect(api.loadModel()).rejects.toBe("Command load_model not found");
  });
});

describe("event subscriptions", () => {
  test("a handler receives payloads until its cleanup runs", async () => {
    const fake = new FakeBridge().install();
    const seen: unknown[] = [];
    const cleanup = api.onDownloadProgress((p) => seen.push(p));
    await flush();
    fake.emit("download-progress", { type: "installing", percentage: 100 });
    cleanup();
    fake.emit("download-progress", { type: "complete", percentage: 100 });
    expect(seen).toEqual([{ type: "installing", percentage: 100 }]);
    expect(fake.listenerCount("download-progress")).toBe(0);
  });

  test("a cleanup called before the subscription lands removes it on arrival", async () => {
    const fake = new FakeBridge().install().holdListen("hotkey-pressed");
    let presses = 0;
    const cleanup = api.onToggleRecording(() => presses++);
    cleanup();
    fake.releaseListen("hotkey-pressed");
    await flush();
    fake.emit("hotkey-pressed");
    expect(presses).toBe(0);
    expect(fake.listenerCount("hotkey-pressed")).toBe(0);
    cleanup();
  });

  test("window moves arrive on the shell's notification", async () => {
    const fake = new FakeBridge().install();
    const moves: api.WindowPosition[] = [];
    api.onWindowMoved((p) => moves.push(p));
    await flush();
    fake.emit("mirelo://window-moved", { x: 100, y: 200 });
    expect(moves).toEqual([{ x: 100, y: 200 }]);
  });
});
