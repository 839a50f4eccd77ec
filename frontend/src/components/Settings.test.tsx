import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { hotkeyFromEvent, hotkeyKeyName, OVERRIDE_FORMAT_ERROR, Settings } from "./Settings";

async function advance(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** A back end with a downloaded, running model, OpenRouter not connected. */
function panelBridge() {
  return new FakeBridge()
    .answer("list_audio_devices", [
      { id: "pulse:usb", label: "USB Microphone", isDefault: false },
      { id: "pulse:steam", label: "Steam Streaming Microphone", isDefault: false },
      { id: "pulse:builtin", label: "Built-in Audio", isDefault: true },
    ])
    .answer("get_current_hotkey", "F8")
    .answer("model_status", { downloaded: true, available: true, downloading: false })
    .answer("engine_status", { available: true, running: true, loading: false, loadError: null })
    .answer("get_auto_start", false)
    .answer("get_always_show_overlay", true)
    .answer("get_auto_update_enabled", false)
    .answer("get_version", "2.4.0")
    .answer("get_platform", "linux")
    .answer("is_enhancer_enabled", false)
    .answer("enhancer_has_api_key", false)
    .answer("get_enhancer_model", null)
    .answer("enhancer_default_model", "openai/gpt-4o-mini")
    .answer("get_vocabulary", [])
    .answer("get_hotkey_fallback", null)
    .answer("get_hotkey_warning", null)
    .answer("get_pending_update", null)
    .answer("update_hotkey", { success: true, hotkey: "", error: null })
    .answer("clear_hotkey_fallback", null)
    .answer("load_model", null)
    .answer("set_always_show_overlay", { success: true, error: null })
    .answer("set_auto_start", { success: true, error: null })
    .answer("set_auto_update_enabled", null)
    .answer("set_enhancer_enabled", null)
    .answer("set_enhancer_model", null)
    .answer("enhancer_clear_api_key", null)
    .answer("cancel_openrouter_oauth", null)
    .answer("cancel_model_download", { success: true, error: null })
    .answer("clear_pending_update", null)
    .answer("open_url", null)
    .answer("set_vocabulary", null);
}

async function openPanel(fake: FakeBridge, onClose = () => {}) {
  fake.install();
  const view = render(<Settings onClose={onClose} />);
  await advance();
  return view;
}

async function emit(fake: FakeBridge, event: string, payload: unknown) {
  await act(async () => fake.emit(event, payload));
}

/** Clicks a button or a switch by its accessible name. */
async function click(name: string | RegExp) {
  const target = screen.queryByRole("button", { name }) ?? screen.getByRole("switch", { name });
  await act(async () => fireEvent.click(target));
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("opening", () => {
  test("shows a spinner until every opening call has answered", async () => {
    const fake = panelBridge();
    const slow = deferred<string>();
    fake.on("get_version", () => slow.promise);
    await openPanel(fake);
    expect(screen.getByLabelText("Loading settings")).toBeInTheDocument();
    expect(screen.queryByText("Mirelo Settings")).toBeNull();
    await act(async () => slow.resolve("2.4.0"));
    expect(screen.getByText("Mirelo Settings")).toBeInTheDocument();
  });

  test("answers fill the panel; Steam Streaming devices are hidden; the saved mic is selected", async () => {
    localStorage.setItem("selectedMicId", "pulse:usb");
    await openPanel(panelBridge());
    const options = Array.from(screen.getByLabelText<HTMLSelectElement>("Microphone").options).map((o) => o.text);
    expect(options).toEqual(["Default", "USB Microphone", "Built-in Audio"]);
    expect(screen.getByLabelText<HTMLSelectElement>("Microphone").value).toBe("pulse:usb");
    expect(screen.getByTestId("hotkey-box")).toHaveTextContent("F8");
    expect(screen.getByText("Running")).toBeInTheDocument();
    expect(screen.getByText("Start at login")).toBeInTheDocument();
    expect(screen.getByText("v2.4.0")).toBeInTheDocument();
    expect(screen.getByRole("switch", { name: "Automatic Updates" })).toHaveAttribute("aria-checked", "false");
  });

  test("every opening call failing leaves the defaults and still opens", async () => {
    const fake = new FakeBridge();
    await openPanel(fake);
    expect(screen.getByText("Mirelo Settings")).toBeInTheDocument();
    expect(screen.getByTestId("hotkey-box")).toHaveTextContent("`");
    expect(screen.getByRole("button", { name: "Download Model (~680MB)" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Connect with OpenRouter/ })).toBeInTheDocument();
    expect(screen.getByText("Start with macOS")).toBeInTheDocument();
    expect(screen.getByText("No words")).toBeInTheDocument();
    expect(screen.getByText("v...")).toBeInTheDocument();
    expect(screen.getByRole("switch", { name: "Show Status Indicator" })).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("switch", { name: "Automatic Updates" })).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("switch", { name: "Start with macOS" })).toHaveAttribute("aria-checked", "false");
  });

  test("one failing call leaves only its own field at the default", async () => {
    const fake = panelBridge().reject("get_platform", "boom").reject("list_audio_devices", "boom");
    await openPanel(fake);
    expect(screen.getByText("Start with macOS")).toBeInTheDocument();
    expect(screen.getByLabelText<HTMLSelectElement>("Microphone").options).toHaveLength(1);
    expect(screen.getByText("v2.4.0")).toBeInTheDocument();
  });

  test("choosing a microphone stores it; Default stores the empty id", async () => {
    await openPanel(panelBridge());
    fireEvent.change(screen.getByLabelText("Microphone"), { target: { value: "pulse:builtin" } });
    expect(localStorage.getItem("selectedMicId")).toBe("pulse:builtin");
    fireEvent.change(screen.getByLabelText("Microphone"), { target: { value: "" } });
    expect(localStorage.getItem("selectedMicId")).toBe("");
  });

  test("a saved choice whose device is gone stays saved", async () => {
    localStorage.setItem("selectedMicId", "pulse:unplugged");
    await openPanel(panelBridge());
    expect(localStorage.getItem("selectedMicId")).toBe("pulse:unplugged");
  });

  test("subscriptions end when the panel closes", async () => {
    const fake = panelBridge();
    const view = await openPanel(fake);
    const events = ["download-progress", "engine-status-changed", "hotkey-fallback", "update-available"];
    expect(events.map((e) => fake.listenerCount(e))).toEqual([1, 1, 1, 1]);
    view.unmount();
    expect(events.map((e) => fake.listenerCount(e))).toEqual([0, 0, 0, 0]);
  });
});

describe("hotkey", () => {
  test.each([
    ["KeyK", "K"],
    ["Digit7", "7"],
    ["Backquote", "`"],
    ["Space", "Space"],
    ["F8", "F8"],
    ["ArrowUp", "ArrowUp"],
    ["Enter", "Enter"],
  ])("hotkeyKeyName(%j) = %j", (code, name) => {
    expect(hotkeyKeyName(code)).toBe(name);
  });

  const none = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };
  test.each([
    [{ ...none, key: "˚", code: "KeyK", altKey: true, shiftKey: true }, "Option+Shift+K"],
    [{ ...none, key: "`", code: "Backquote", metaKey: true }, "Cmd+`"],
    [{ key: "K", code: "KeyK", ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }, "Ctrl+Option+Shift+Cmd+K"],
    [{ ...none, key: "F8", code: "F8" }, "F8"],
    [{ ...none, key: "!", code: "Digit1", shiftKey: true }, "Shift+1"],
    [{ ...none, key: "Shift", code: "ShiftLeft", shiftKey: true }, null],
    [{ ...none, key: "Control", code: "ControlRight", ctrlKey: true }, null],
    [{ ...none, key: "Alt", code: "AltLeft", altKey: true }, null],
    [{ ...none, key: "Meta", code: "MetaLeft", metaKey: true }, null],
    [{ ...none, key: "Super", code: "OSLeft" }, null],
    [{ ...none, key: "Meta", code: "MetaRight" }, null],
  ])("%j → %j", (event, text) => {
    expect(hotkeyFromEvent(event)).toBe(text);
  });

  test.each([
    [{ ...none, key: "k", code: "KeyK" }, "Cmd+K"],
    [{ ...none, key: "K", code: "KeyK", ctrlKey: true, shiftKey: true }, "Ctrl+Shift+Cmd+K"],
    [{ ...none, key: "`", code: "Backquote", metaKey: true }, "Cmd+`"],
  ])("with Command known to be held: %j → %j", (event, text) => {
    expect(hotkeyFromEvent(event, true)).toBe(text);
  });

  // WebKitGTK reports Super, the platform's Command key, by these names with metaKey false, also on
  // the key pressed while it is held.
  test.each([
    ["Super", "OSLeft"],
    ["Super", "OSRight"],
    ["Meta", "MetaLeft"],
    ["Meta", "MetaRight"],
    ["OS", "OSLeft"],
  ])("Super reported as %j / %j is Command: capture goes on, shows Cmd, then sends Cmd+K", async (key, code) => {
    const fake = panelBridge();
    await openPanel(fake);
    await click("Change");
    fireEvent.keyDown(window, { key, code });
    expect(screen.getByTestId("hotkey-box")).toHaveTextContent("Press a key... (Esc to cancel)");
    expect(screen.getByTestId("hotkey-held")).toHaveTextContent(/^Cmd$/);
    expect(fake.callsOf("update_hotkey")).toEqual([]);
    await act(async () => fireEvent.keyDown(window, { key: "k", code: "KeyK" }));
    expect(fake.callsOf("update_hotkey")).toEqual([{ hotkey: "Cmd+K" }]);
    expect(screen.getByTestId("hotkey-box")).toHaveTextContent(/^Cmd\+K$/);
  });

  test("Command let go before the key is not part of the combination", async () => {
    const fake = panelBridge();
    await openPanel(fake);
    await click("Change");
    fireEvent.keyDown(window, { key: "Super", code: "OSLeft" });
    fireEvent.keyDown(window, { key: "Control", code: "ControlLeft", ctrlKey: true });
    expect(screen.getByTestId("hotkey-held")).toHaveTextContent(/^Ctrl\+Cmd$/);
    fireEvent.keyUp(window, { key: "Super", code: "OSLeft", ctrlKey: true });
    expect(screen.getByTestId("hotkey-held")).toHaveTextContent(/^Ctrl$/);
    fireEvent.keyUp(window, { key: "Control", code: "ControlLeft", ctrlKey: true });
    expect(screen.queryByTestId("hotkey-held")).toBeNull();
    await act(async () => fireEvent.keyDown(window, { key: "F8", code: "F8" }));
    expect(fake.callsOf("update_hotkey")).toEqual([{ hotkey: "F8" }]);
  });

  test("Command held when the page loses the focus is forgotten", async () => {
    const fake = panelBridge();
    await openPanel(fake);
    await click("Change");
    fireEvent.keyDown(window, { key: "Super", code: "OSLeft" });
    fireEvent.blur(window);
    expect(screen.queryByTestId("hotkey-held")).toBeNull();
    await act(async () => fireEvent.keyDown(window, { key: "F9", code: "F9" }));
    expect(fake.callsOf("update_hotkey")).toEqual([{ hotkey: "F9" }]);
  });

  test("capture sends the combination and shows it when accepted", async () => {
    const fake = panelBridge();
    await openPanel(fake);
    await click("Change");
    expect(screen.getByTestId("hotkey-box")).toHaveTextContent("Press a key... (Esc to cancel)");
    fireEvent.keyDown(window, { key: "Shift", code: "ShiftLeft", shiftKey: true });
    expect(screen.getByTestId("hotkey-box")).toHaveTextContent("Press a key...");
    await act(async () => fireEvent.keyDown(window, { key: "Ï", code: "KeyK", altKey: true, shiftKey: true }));
    expect(fake.callsOf("update_hotkey")).toEqual([{ hotkey: "Option+Shift+K" }]);
    expect(screen.getByTestId("hotkey-box")).toHaveTextContent("Option+Shift+K");
  });

  test("a key pressed during capture goes nowhere else", async () => {
    await openPanel(panelBridge());
    const outside = vi.fn();
    document.addEventListener("keydown", outside);
    await click("Change");
    const event = new KeyboardEvent("keydown", { key: "a", code: "KeyA", bubbles: true, cancelable: true });
    await act(async () => document.body.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    expect(outside).not.toHaveBeenCalled();
    document.removeEventListener("keydown", outside);
  });

  test("Escape ends capture without a call", async () => {
    const fake = panelBridge();
    await openPanel(fake);
    await click("Change");
    fireEvent.keyDown(window, { key: "Escape", code: "Escape" });
    expect(screen.getByTestId("hotkey-box")).toHaveTextContent("F8");
    expect(fake.callsOf("update_hotkey")).toEqual([]);
  });

  test.each([
    ['Could not register "Ctrl+K": taken', 'Could not register "Ctrl+K": taken'],
    [null, "Failed to set hotkey"],
  ])("a refusal keeps the old hotkey and shows %j; the warning hides meanwhile", async (error, shown) => {
    const fake = panelBridge()
      .answer("update_hotkey", { success: false, hotkey: "", error })
      .answer("get_hotkey_warning", "This key also types a character");
    await openPanel(fake);
    expect(screen.getByText("This key also types a character")).toBeInTheDocument();
    await click("Change");
    await act(async () => fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true }));
    expect(screen.getByTestId("hotkey-box")).toHaveTextContent("F8");
    expect(screen.getByText(shown)).toBeInTheDocument();
    expect(screen.queryByText("This key also types a character")).toBeNull();
  });

  test("a long hotkey may wrap after each + and nowhere else first", async () => {
    const fake = panelBridge()
      .answer("get_current_hotkey", "Ctrl+Option+Shift+Cmd+ArrowRight")
      .answer("get_hotkey_fallback", { original: "Ctrl+Shift+Space", fallback: "`" });
    await openPanel(fake);
    // A <wbr> is a break opportunity, taken before the page breaks inside a word.
    const breaks = (element: Element) =>
      Array.from(element.childNodes)
        .map((node) => (node.nodeName === "WBR" ? "|" : node.textContent))
        .join("");
    const box = screen.getByTestId("hotkey-box");
    expect(box).toHaveTextContent(/^Ctrl\+Option\+Shift\+Cmd\+ArrowRight$/);
    expect(breaks(box)).toBe("Ctrl+|Option+|Shift+|Cmd+|ArrowRight");
    const names = screen.getByText(/was unavailable/).closest("div")!.querySelectorAll(".font-mono");
    expect(Array.from(names).map(breaks)).toEqual(["Ctrl+|Shift+|Space", "`"]);
  });

  test("the fallback notice names both hotkeys and Dismiss clears it", async () => {
    const fake = panelBridge().answer("get_hotkey_fallback", { original: "Ctrl+Space", fallback: "`" });
    await openPanel(fake);
    const notice = screen.getByText(/was unavailable/).closest("div")!;
    expect(notice.textContent).toBe(
      "Your saved hotkey Ctrl+Space was unavailable. Using ` for now; Mirelo tries your saved hotkey again next launch.Dismiss",
    );
    await click("Dismiss");
    expect(fake.callsOf("clear_hotkey_fallback")).toHaveLength(1);
    expect(screen.queryByText(/was unavailable/)).toBeNull();
  });
});

describe("transcription engine", () => {
  test.each([
    [{ running: true, loading: false, loadError: null }, "Running", null],
    [{ running: false, loading: true, loadError: null }, "Starting...", null],
    [{ running: false, loading: false, loadError: null }, "Stopped", "The speech model isn't running."],
    [{ running: false, loading: false, loadError: "bad file" }, "Stopped", "The speech model failed to load: bad file"],
  ])("engine %j reads %j", async (engine, label, problem) => {
    const fake = panelBridge().answer("engine_status", { available: true, ...engine });
    await openPanel(fake);
    expect(screen.getByText(label)).toBeInTheDocument();
    if (problem) {
      expect(screen.getByText(problem)).toBeInTheDocument();
      expect(screen.getByRole("button", { name: "Repair model" })).toBeInTheDocument();
    } else {
      expect(screen.queryByRole("button", { name: "Repair model" })).toBeNull();
    }
  });

  test("a download runs on progress events to completion and then loads the model", async () => {
    const fake = panelBridge().answer("model_status", { downloaded: false, available: false, downloading: false });
    const answer = deferred();
    fake.on("download_model", () => answer.promise);
    await openPanel(fake);
    await click("Download Model (~680MB)");
    expect(screen.getByText("Starting download...")).toBeInTheDocument();
    await emit(fake, "download-progress", { type: "progress", downloaded_bytes: 1, total_bytes: 2, percentage: 42.5 });
    expect(screen.getByText("Downloading model...")).toBeInTheDocument();
    expect(screen.getByRole("progressbar")).toHaveStyle({ width: "42.5%" });
    await emit(fake, "download-progress", { type: "installing", percentage: 100 });
    expect(screen.getByText("Extracting model...")).toBeInTheDocument();
    await emit(fake, "download-progress", { type: "complete", percentage: 100 });
    expect(screen.queryByRole("progressbar")).toBeNull();
    expect(fake.callsOf("load_model")).toHaveLength(1);
    await act(async () => answer.resolve({ success: true, error: null }));
    expect(screen.getByText("Running")).toBeInTheDocument();
  });

  test.each([
    ["a refusal", (f: FakeBridge) => f.answer("download_model", { success: false, error: "download already in progress" }), "download already in progress"],
    ["a refusal without text", (f: FakeBridge) => f.answer("download_model", { success: false, error: null }), "Download failed"],
    ["a failed call", (f: FakeBridge) => f.reject("download_model", "Command download_model not found"), "Download failed"],
  ])("%s shows its text under the button and ends the download", async (_name, prepare, text) => {
    const fake = panelBridge().answer("model_status", { downloaded: false, available: false, downloading: false });
    prepare(fake);
    await openPanel(fake);
    await click("Download Model (~680MB)");
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Download Model (~680MB)" })).toBeInTheDocument();
  });

  test("Cancel stops the display at once; the download's answer then shows as the error", async () => {
    const fake = panelBridge().answer("model_status", { downloaded: false, available: false, downloading: true });
    const answer = deferred();
    fake.on("download_model", () => answer.promise);
    await openPanel(fake);
    expect(screen.getByText("Downloading model...")).toBeInTheDocument();
    await click("Cancel");
    expect(fake.callsOf("cancel_model_download")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Download Model (~680MB)" })).toBeInTheDocument();
    await click("Download Model (~680MB)");
    await click("Cancel");
    await act(async () => answer.resolve({ success: false, error: "download cancelled" }));
    expect(screen.getByText("download cancelled")).toBeInTheDocument();
  });

  test("a repair download shows progress even though the model is downloaded", async () => {
    const fake = panelBridge().answer("engine_status", { available: true, running: false, loading: false, loadError: null });
    fake.on("download_model", () => new Promise(() => {}));
    await openPanel(fake);
    await click("Repair model");
    expect(screen.getByRole("progressbar")).toBeInTheDocument();
  });

  test("engine events update the status", async () => {
    const fake = panelBridge().answer("engine_status", { available: true, running: false, loading: true, loadError: null });
    await openPanel(fake);
    expect(screen.getByText("Starting...")).toBeInTheDocument();
    await emit(fake, "engine-status-changed", { available: true, running: true, loading: false, loadError: null });
    expect(screen.getByText("Running")).toBeInTheDocument();
  });
});

describe("OpenRouter", () => {
  test("a successful sign-in connects and turns enhancement on", async () => {
    const fake = panelBridge();
    const signIn = deferred();
    fake.on("initiate_openrouter_oauth", () => signIn.promise);
    await openPanel(fake);
    await click(/Connect with OpenRouter/);
    expect(screen.getByRole("button", { name: /Waiting for browser/ })).toBeDisabled();
    await act(async () => signIn.resolve(null));
    expect(screen.getByText("Connected")).toBeInTheDocument();
    expect(fake.callsOf("set_enhancer_enabled")).toEqual([{ enabled: true }]);
    expect(screen.getByRole("switch", { name: "AI Enhancement" })).toHaveAttribute("aria-checked", "true");
  });

  test.each([
    ["OAuth flow cancelled", null],
    ["OAuth callback timed out after 300 seconds", "OAuth callback timed out after 300 seconds"],
    ["", "Connection failed. Please try again."],
  ])("a sign-in failing with %j shows %j", async (error, shown) => {
    const fake = panelBridge();
    const signIn = deferred();
    fake.on("initiate_openrouter_oauth", () => signIn.promise);
    await openPanel(fake);
    await click(/Connect with OpenRouter/);
    await act(async () => signIn.reject(error));
    expect(screen.getByRole("button", { name: /Connect with OpenRouter/ })).toBeEnabled();
    if (shown) expect(screen.getByText(shown)).toBeInTheDocument();
    else expect(screen.queryByText(/OAuth|Connection failed/)).toBeNull();
  });

  test("Cancel asks the back end to end the waiting sign-in", async () => {
    const fake = panelBridge();
    const signIn = deferred();
    fake.on("initiate_openrouter_oauth", () => signIn.promise);
    fake.on("cancel_openrouter_oauth", () => signIn.reject("OAuth flow cancelled"));
    await openPanel(fake);
    await click(/Connect with OpenRouter/);
    await click("Cancel");
    expect(fake.callsOf("cancel_openrouter_oauth")).toHaveLength(1);
    expect(screen.getByRole("button", { name: /Connect with OpenRouter/ })).toBeEnabled();
  });

  test("Disconnect clears the key and, with an override stored, saves null 300 ms later", async () => {
    const fake = panelBridge()
      .answer("enhancer_has_api_key", true)
      .answer("is_enhancer_enabled", true)
      .answer("get_enhancer_model", "anthropic/claude-3.5-haiku");
    await openPanel(fake);
    await click("Disconnect");
    expect(fake.callsOf("enhancer_clear_api_key")).toHaveLength(1);
    expect(screen.getByRole("button", { name: /Connect with OpenRouter/ })).toBeInTheDocument();
    await advance(299);
    expect(fake.callsOf("set_enhancer_model")).toEqual([]);
    await advance(1);
    expect(fake.callsOf("set_enhancer_model")).toEqual([{ model: null }]);
  });

  test("the enhancement switch sends the opposite value", async () => {
    const fake = panelBridge().answer("enhancer_has_api_key", true).answer("is_enhancer_enabled", true);
    await openPanel(fake);
    await click("AI Enhancement");
    expect(fake.callsOf("set_enhancer_enabled")).toEqual([{ enabled: false }]);
    expect(screen.getByRole("switch", { name: "AI Enhancement" })).toHaveAttribute("aria-checked", "false");
  });
});

describe("model override", () => {
  const connected = () => panelBridge().answer("enhancer_has_api_key", true).answer("is_enhancer_enabled", true);
  const field = () => screen.getByLabelText<HTMLInputElement>("Model override");
  const edit = async (text: string) => {
    await act(async () => fireEvent.change(field(), { target: { value: text } }));
  };

  test("a stored override without a slash shows the format error at once and is not saved again", async () => {
    const fake = connected().answer("get_enhancer_model", "gpt4");
    await openPanel(fake);
    expect(screen.getByText(OVERRIDE_FORMAT_ERROR)).toBeInTheDocument();
    expect(OVERRIDE_FORMAT_ERROR).toBe('Must be in the format "provider/model-name"');
    await advance(1000);
    expect(fake.callsOf("set_enhancer_model")).toEqual([]);
  });

  test("typing saves once, 300 ms after the last change, and shows Saved for 2 s", async () => {
    const fake = connected();
    await openPanel(fake);
    expect(field().placeholder).toBe("openai/gpt-4o-mini");
    await edit("meta/lla");
    await advance(200);
    await edit(" meta/llama-3 ");
    await advance(299);
    expect(fake.callsOf("set_enhancer_model")).toEqual([]);
    await advance(1);
    expect(fake.callsOf("set_enhancer_model")).toEqual([{ model: "meta/llama-3" }]);
    expect(screen.getByText("Saved")).toBeInTheDocument();
    await advance(1999);
    expect(screen.getByText("Saved")).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByText("Saved")).toBeNull();
    await edit("");
    await advance(300);
    expect(fake.callsOf("set_enhancer_model")).toEqual([{ model: "meta/llama-3" }, { model: null }]);
  });

  test.each([["a/b/c"], ["/model"], ["provider/"], ["noslash"]])("%j is refused and not saved", async (text) => {
    const fake = connected();
    await openPanel(fake);
    await edit(text);
    await advance(1000);
    expect(screen.getByText(OVERRIDE_FORMAT_ERROR)).toBeInTheDocument();
    expect(fake.callsOf("set_enhancer_model")).toEqual([]);
  });

  test("returning to the stored text, or closing within 300 ms, saves nothing", async () => {
    const fake = connected().answer("get_enhancer_model", "a/b");
    const view = await openPanel(fake);
    await edit("a/bc");
    await edit("a/b");
    await advance(1000);
    await edit("x/y");
    view.unmount();
    await advance(1000);
    expect(fake.callsOf("set_enhancer_model")).toEqual([]);
  });
});

describe("preferences", () => {
  test.each([
    ["Show Status Indicator", "set_always_show_overlay", true],
    ["Start at login", "set_auto_start", false],
    ["Automatic Updates", "set_auto_update_enabled", false],
  ])("%s sends the opposite of the shown value and then shows it", async (name, command, before) => {
    const fake = panelBridge();
    await openPanel(fake);
    await click(name);
    expect(fake.callsOf(command)).toEqual([{ enabled: !before }]);
    expect(screen.getByRole("switch", { name })).toHaveAttribute("aria-checked", String(!before));
  });

  test("a switch shows the new value even when the call failed", async () => {
    const fake = panelBridge().reject("set_auto_start", "autostart entry: permission denied");
    await openPanel(fake);
    await click("Start at login");
    expect(screen.getByRole("switch", { name: "Start at login" })).toHaveAttribute("aria-checked", "true");
  });

  test("turning automatic updates on checks once, 3 s later", async () => {
    const fake = panelBridge().answer("check_for_updates", null);
    await openPanel(fake);
    await click("Automatic Updates");
    await advance(2999);
    expect(fake.callsOf("check_for_updates")).toEqual([]);
    await advance(1);
    expect(fake.callsOf("check_for_updates")).toEqual([{ manual: true }]);
    await click("Automatic Updates");
    await advance(5000);
    expect(fake.callsOf("check_for_updates")).toHaveLength(1);
  });

  test.each([
    ["a failed check", (f: FakeBridge) => f.reject("check_for_updates", "error sending request"), "Offline"],
    ["no newer version", (f: FakeBridge) => f.answer("check_for_updates", null), "Up to date"],
    [
      "a version that is not newer",
      (f: FakeBridge) =>
        f.answer("check_for_updates", { available: false, current_version: "2.4.0", latest_version: "2.4.0", download_url: "" }),
      "Up to date",
    ],
  ])("Check now: %s reads %j for 4 s", async (_name, prepare, status) => {
    const fake = panelBridge();
    prepare(fake);
    await openPanel(fake);
    await click("Check now");
    expect(screen.getByText(status)).toBeInTheDocument();
    await advance(3999);
    expect(screen.getByText(status)).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByText(status)).toBeNull();
    expect(screen.getByRole("button", { name: "Check now" })).toBeInTheDocument();
  });

  test("Check now is ignored while a check runs; a newer version sets no status", async () => {
    const fake = panelBridge();
    const check = deferred();
    fake.on("check_for_updates", () => check.promise);
    await openPanel(fake);
    await click("Check now");
    await click("checking...");
    expect(fake.callsOf("check_for_updates")).toHaveLength(1);
    await act(async () =>
      check.resolve({ available: true, current_version: "2.4.0", latest_version: "2.5.0", download_url: "u" }),
    );
    expect(screen.getByRole("button", { name: "Check now" })).toBeInTheDocument();
  });

  test("the update notice offers the download and Later", async () => {
    const info = { available: true, current_version: "2.4.0", latest_version: "2.5.1", download_url: "https://x/download" };
    const fake = panelBridge();
    await openPanel(fake);
    await emit(fake, "update-available", info);
    expect(screen.getByText("Mirelo v2.5.1 is available (you have v2.4.0).")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "Check now" })).toBeNull();
    await click(/Download/);
    expect(fake.callsOf("open_url")).toEqual([{ url: "https://x/download" }]);
    expect(fake.callsOf("clear_pending_update")).toHaveLength(1);
    expect(screen.queryByText(/is available/)).toBeNull();

    await emit(fake, "update-available", info);
    await click("Later");
    expect(fake.callsOf("clear_pending_update")).toHaveLength(2);
    expect(fake.callsOf("open_url")).toHaveLength(1);
    expect(screen.queryByText(/is available/)).toBeNull();
  });

  test.each([
    [[], "No words"],
    [[{ heard: ["a"], write: "A" }], "1 word"],
    [
      [
        { heard: ["a"], write: "A" },
        { heard: ["b"], write: "B" },
      ],
      "2 words",
    ],
  ])("vocabulary %j reads %j", async (list, text) => {
    await openPanel(panelBridge().answer("get_vocabulary", list));
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  test("Close runs the panel's close action", async () => {
    const onClose = vi.fn();
    await openPanel(panelBridge(), onClose);
    await click("Close");
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe("vocabulary view", () => {
  async function addEntry(heard: string, write: string) {
    fireEvent.change(screen.getByLabelText("Heard as"), { target: { value: heard } });
    fireEvent.change(screen.getByLabelText("Write as"), { target: { value: write } });
    await click("Add");
  }

  test("an accepted save shows the list as sent and back keeps it", async () => {
    const fake = panelBridge();
    await openPanel(fake);
    await click(/Vocabulary/);
    await addEntry("mirello", "Mirelo");
    expect(fake.callsOf("set_vocabulary")).toEqual([{ entries: [{ heard: ["mirello"], write: "Mirelo" }] }]);
    await click("Back to Settings");
    expect(screen.getByText("1 word")).toBeInTheDocument();
  });

  test.each([
    ["too many vocabulary entries", "too many vocabulary entries"],
    ["", "Could not save vocabulary"],
  ])("a refusal %j shows %j and keeps the stored list", async (refusal, shown) => {
    const fake = panelBridge().reject("set_vocabulary", refusal);
    await openPanel(fake);
    await click(/Vocabulary/);
    await addEntry("mirello", "Mirelo");
    expect(screen.getByText(shown)).toBeInTheDocument();
    expect(screen.getByText("No words yet.")).toBeInTheDocument();
    await click("Back to Settings");
    expect(screen.getByText("No words")).toBeInTheDocument();
  });

  test.each([
    [true, true, true],
    [true, false, false],
    [false, true, false],
  ])("key %s, enhancement %s → OpenRouter sentence %s", async (key, enabled, shown) => {
    await openPanel(panelBridge().answer("enhancer_has_api_key", key).answer("is_enhancer_enabled", enabled));
    await click(/Vocabulary/);
    expect(screen.queryByText(/Sent to OpenRouter/) !== null).toBe(shown);
  });
});
