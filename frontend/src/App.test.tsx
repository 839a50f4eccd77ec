import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import App, { ERROR_TOAST_MS, PROCESSING_DEADLINE_MS } from "./App";
import type { TranscribeResult } from "./api";
import { useRecorder } from "./hooks/useRecorder";
import { deferred, FakeBridge, type Deferred } from "./test/fakeBridge";

// App calls this hook once per render, which makes its render count observable.
vi.mock("./hooks/useRecorder", async (importOriginal) => {
  const real = await importOriginal<typeof import("./hooks/useRecorder")>();
  return { useRecorder: vi.fn(real.useRecorder) };
});

const samples = (n: number) => new Float32Array(n).fill(0.25).buffer;
const spoken = (text: string): TranscribeResult => ({ success: true, text, message: "", error: "" });

/** Lets promises and zero-delay work run, and advances the fake clock by `ms`. */
async function advance(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function emit(fake: FakeBridge, event: string, payload: unknown = null) {
  await act(async () => {
    fake.emit(event, payload);
  });
  await advance();
}

/** What the window shows: the pill's state, the toast's heading, the panel, or nothing. */
function shown(): string {
  const pill = screen.queryByTestId("status-pill");
  if (pill) return `pill:${pill.dataset.state}`;
  const toast = screen.queryByRole("status");
  if (toast) return `toast:${screen.getByTestId("toast-heading").textContent}`;
  if (screen.queryByText("Mirelo Settings") || screen.queryByLabelText("Loading settings")) return "settings";
  if (screen.queryByText("End User License Agreement")) return "eula";
  return "nothing";
}

function bridgeWithAcceptedEula() {
  return new FakeBridge()
    .answer("get_eula_status", { accepted: true, currentHash: "h", text: "agreement" })
    .answer("get_always_show_overlay", true)
    .answer("load_model", null)
    .answer("set_window_mode", null)
    .answer("set_click_through", null)
    .answer("hide_window", null)
    .answer("save_pill_position", null)
    .answer("plugin:window|start_dragging", null)
    .answer("start_capture", null)
    .answer("stop_capture", samples(160))
    .answer("transcribe_pcm", spoken("hello world "))
    .answer("paste_text", null)
    .answer("cancel_capture", null)
    .install();
}

async function startApp(fake: FakeBridge) {
  render(<App />);
  await advance();
  return fake;
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("recording cycle", () => {
  // Each row drives the cycle from start-up through `steps` and checks what the window shows.
  type Step = string | ((fake: FakeBridge) => Promise<void> | void);
  interface Row {
    name: string;
    prepare?: (fake: FakeBridge) => void;
    steps: Step[];
    expected: string;
  }
  const press = "hotkey-pressed";
  const held = <T,>(fake: FakeBridge, command: string) => {
    const d: Deferred<T> = deferred<T>();
    fake.on(command, () => d.promise);
    return d;
  };
  let pending: Deferred<unknown>;

  const rows: Row[] = [
    {
      name: "idle + press without a model → model-not-ready toast",
      prepare: (f) => f.reject("load_model", "model files missing"),
      steps: [press],
      expected: "toast:Speech model not ready",
    },
    {
      name: "idle + press → starting while the capture opens",
      prepare: (f) => (pending = held(f, "start_capture")),
      steps: [press],
      expected: "pill:starting",
    },
    { name: "starting + capture opened → recording", steps: [press], expected: "pill:recording" },
    {
      name: "starting + capture refused → toast with its text",
      prepare: (f) => f.reject("start_capture", "build_input_stream: device busy"),
      steps: [press],
      expected: "toast:Microphone unavailable",
    },
    {
      name: "recording + press → processing while stopping",
      prepare: (f) => (pending = held(f, "stop_capture")),
      steps: [press, press],
      expected: "pill:processing",
    },
    {
      name: "recording + cap reached → processing",
      prepare: (f) => (pending = held(f, "stop_capture")),
      steps: [press, "capture-cap-reached"],
      expected: "pill:processing",
    },
    { name: "recording + Escape → idle without a toast", steps: [press, "cancel-recording"], expected: "pill:idle" },
    {
      name: "processing + no samples → no-audio toast",
      prepare: (f) => f.answer("stop_capture", new ArrayBuffer(0)),
      steps: [press, press],
      expected: "toast:No audio detected",
    },
    {
      name: "processing + empty text → no-speech toast",
      prepare: (f) => f.answer("transcribe_pcm", { success: true, text: "", message: "", error: "" }),
      steps: [press, press],
      expected: "toast:No speech detected",
    },
    {
      name: "processing + failed result → toast with its message first",
      prepare: (f) =>
        f.answer("transcribe_pcm", { success: false, text: "", message: "model not loaded", error: "timed out" }),
      steps: [press, press],
      expected: "toast:Speech model not ready",
    },
    {
      name: "processing + failed result without message → toast with its error",
      prepare: (f) => f.answer("transcribe_pcm", { success: false, text: "x", message: "", error: "EULA not accepted" }),
      steps: [press, press],
      expected: "toast:Accept the terms to continue",
    },
    {
      name: "processing + text → pasting",
      prepare: (f) => (pending = held(f, "paste_text")),
      steps: [press, press],
      expected: "pill:pasting",
    },
    {
      name: "pasting + paste refused → paste toast",
      prepare: (f) => f.reject("paste_text", "paste keystroke: CGEvent keydown failed"),
      steps: [press, press],
      expected: "toast:Couldn't paste the transcript",
    },
    {
      name: "pasting + paste refused without text → paste toast",
      prepare: (f) => f.reject("paste_text", ""),
      steps: [press, press],
      expected: "toast:Couldn't paste the transcript",
    },
    { name: "pasting + paste done → idle", steps: [press, press], expected: "pill:idle" },
    {
      name: "processing + a call rejects → toast with the rejection",
      prepare: (f) => f.reject("transcribe_pcm", "decode task: pool stopped"),
      steps: [press, press],
      expected: "toast:Something went wrong",
    },
    {
      name: "processing past the deadline → timeout toast",
      prepare: (f) => (pending = held(f, "transcribe_pcm")),
      steps: [press, press, () => advance(PROCESSING_DEADLINE_MS)],
      expected: "toast:That took too long",
    },
    {
      name: "pasting past the deadline → timeout toast",
      prepare: (f) => (pending = held(f, "paste_text")),
      steps: [press, press, () => advance(PROCESSING_DEADLINE_MS)],
      expected: "toast:That took too long",
    },
    {
      name: "processing + press → unchanged",
      prepare: (f) => (pending = held(f, "transcribe_pcm")),
      steps: [press, press, press],
      expected: "pill:processing",
    },
    {
      name: "error + toast time elapsed → idle",
      prepare: (f) => f.reject("start_capture", "no default input device"),
      steps: [press, () => advance(ERROR_TOAST_MS)],
      expected: "pill:idle",
    },
    {
      name: "error + press → toast cleared and a new recording",
      prepare: (f) => {
        let calls = 0;
        f.on("start_capture", () => (++calls === 1 ? Promise.reject("no default input device") : null));
      },
      steps: [press, press],
      expected: "pill:recording",
    },
  ];

  test.each(rows)("$name", async ({ prepare, steps, expected }) => {
    const fake = bridgeWithAcceptedEula();
    prepare?.(fake);
    await startApp(fake);
    for (const step of steps) {
      if (typeof step === "string") await emit(fake, step);
      else await step(fake);
    }
    expect(shown()).toBe(expected);
    pending?.resolve(undefined);
  });

  test("without a model no capture command is called and the toast lasts 12 s", async () => {
    const fake = bridgeWithAcceptedEula().reject("load_model", "missing");
    await startApp(fake);
    await emit(fake, "hotkey-pressed");
    await advance(ERROR_TOAST_MS - 1);
    expect(shown()).toBe("toast:Speech model not ready");
    await advance(1);
    expect(shown()).toBe("pill:idle");
    expect(fake.commands().filter((c) => c.includes("capture"))).toEqual([]);
  });

  test("the chosen microphone goes to start_capture, the default goes as null", async () => {
    const fake = await startApp(bridgeWithAcceptedEula());
    localStorage.setItem("selectedMicId", "pulse:alsa_input.usb");
    await emit(fake, "hotkey-pressed");
    await emit(fake, "cancel-recording");
    localStorage.setItem("selectedMicId", "");
    await emit(fake, "hotkey-pressed");
    expect(fake.callsOf("start_capture")).toEqual([{ deviceId: "pulse:alsa_input.usb" }, { deviceId: null }]);
  });

  test("refused web storage records from the default input instead of stalling", async () => {
    const fake = await startApp(bridgeWithAcceptedEula());
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("storage refused", "SecurityError");
    });
    await emit(fake, "hotkey-pressed");
    expect(fake.callsOf("start_capture")).toEqual([{ deviceId: null }]);
    expect(shown()).toBe("pill:recording");
  });

  test("the whole path hands the recording on and pastes the text", async () => {
    const fake = bridgeWithAcceptedEula();
    const recorded = new Float32Array([0.1, -0.2, 0.3]);
    fake.answer("stop_capture", recorded.buffer.slice(0));
    await startApp(fake);
    await emit(fake, "hotkey-pressed");
    await emit(fake, "hotkey-pressed");
    const body = fake.callsOf("transcribe_pcm")[0] as Uint8Array;
    expect(Array.from(new Float32Array(body.slice().buffer))).toEqual(Array.from(recorded));
    expect(fake.callsOf("paste_text")).toEqual([{ text: "hello world " }]);
  });

  test("a transcription that answers after the deadline is not pasted", async () => {
    const fake = bridgeWithAcceptedEula();
    const late = deferred<TranscribeResult>();
    fake.on("transcribe_pcm", () => late.promise);
    await startApp(fake);
    await emit(fake, "hotkey-pressed");
    await emit(fake, "hotkey-pressed");
    await advance(PROCESSING_DEADLINE_MS);
    expect(shown()).toBe("toast:That took too long");
    late.resolve(spoken("too late"));
    await advance();
    expect(fake.callsOf("paste_text")).toEqual([]);
    expect(shown()).toBe("toast:That took too long");
  });

  test("the deadline restarts when processing turns into pasting", async () => {
    const fake = bridgeWithAcceptedEula();
    const transcript = deferred<TranscribeResult>();
    fake.on("transcribe_pcm", () => transcript.promise);
    fake.on("paste_text", () => new Promise(() => {}));
    await startApp(fake);
    await emit(fake, "hotkey-pressed");
    await emit(fake, "hotkey-pressed");
    await advance(PROCESSING_DEADLINE_MS - 1000);
    transcript.resolve(spoken("hi "));
    await advance();
    expect(shown()).toBe("pill:pasting");
    await advance(PROCESSING_DEADLINE_MS - 1);
    expect(shown()).toBe("pill:pasting");
    await advance(1);
    expect(shown()).toBe("toast:That took too long");
  });

  test("a press during a toast starts at once and the old toast timer no longer ends the cycle", async () => {
    const fake = bridgeWithAcceptedEula().reject("transcribe_pcm", "boom");
    await startApp(fake);
    await emit(fake, "hotkey-pressed");
    await emit(fake, "hotkey-pressed");
    expect(shown()).toBe("toast:Something went wrong");
    await advance(ERROR_TOAST_MS / 2);
    await emit(fake, "hotkey-pressed");
    expect(shown()).toBe("pill:recording");
    await advance(ERROR_TOAST_MS);
    expect(shown()).toBe("pill:recording");
  });

  test("a capture that opens after Escape does not revive the cancelled recording", async () => {
    const fake = bridgeWithAcceptedEula();
    const opening = deferred();
    fake.on("start_capture", () => opening.promise);
    await startApp(fake);
    await emit(fake, "hotkey-pressed");
    await emit(fake, "cancel-recording");
    opening.resolve(null);
    await advance();
    expect(shown()).toBe("pill:idle");
    expect(fake.callsOf("cancel_capture")).toHaveLength(1);
  });

  test.each([
    ["a hold during a successful recording owes the hold hint", ["hotkey-long-press"], "toast:Tap, don't hold"],
    ["a hold and the cap: only the cap hint", ["hotkey-long-press", "capture-cap-reached"], "toast:Recording wrapped up early"],
    ["the cap alone owes the cap hint", ["capture-cap-reached"], "toast:Recording wrapped up early"],
  ])("%s", async (_name, events, expected) => {
    const fake = await startApp(bridgeWithAcceptedEula());
    await emit(fake, "hotkey-pressed");
    for (const event of events) await emit(fake, event, event === "hotkey-long-press" ? 3200 : null);
    if (!events.includes("capture-cap-reached")) await emit(fake, "hotkey-pressed");
    expect(shown()).toBe(expected);
  });

  test("a cap followed by a failed paste shows the paste error, and the cap hint never surfaces later", async () => {
    const fake = bridgeWithAcceptedEula();
    let pastes = 0;
    fake.on("paste_text", () => (++pastes === 1 ? Promise.reject("Paste failed") : null));
    await startApp(fake);
    await emit(fake, "hotkey-pressed");
    await emit(fake, "capture-cap-reached");
    expect(shown()).toBe("toast:Couldn't paste the transcript");
    await emit(fake, "hotkey-pressed");
    await emit(fake, "hotkey-pressed");
    expect(shown()).toBe("pill:idle");
  });

  test("Escape drops an owed hold hint", async () => {
    const fake = await startApp(bridgeWithAcceptedEula());
    await emit(fake, "hotkey-pressed");
    await emit(fake, "hotkey-long-press", 3500);
    await emit(fake, "cancel-recording");
    await emit(fake, "hotkey-pressed");
    await emit(fake, "hotkey-pressed");
    expect(shown()).toBe("pill:idle");
  });

  test.each([
    ["cancel-recording", "pill:idle"],
    ["hotkey-long-press", "pill:idle"],
  ])("%s outside a recording changes nothing", async (event, expected) => {
    const fake = await startApp(bridgeWithAcceptedEula());
    await emit(fake, event, 4000);
    expect(shown()).toBe(expected);
    expect(fake.callsOf("cancel_capture")).toEqual([]);
  });

  test("the cap outside a recording does not start one", async () => {
    const fake = await startApp(bridgeWithAcceptedEula());
    await emit(fake, "capture-cap-reached");
    expect(fake.callsOf("start_capture")).toEqual([]);
  });
});

describe("settings panel and presses", () => {
  test("a press while the panel is open does nothing, even during a recording; Escape still cancels", async () => {
    const fake = await startApp(bridgeWithAcceptedEula());
    await emit(fake, "hotkey-pressed");
    await emit(fake, "show-settings");
    await emit(fake, "hotkey-pressed");
    expect(fake.callsOf("stop_capture")).toEqual([]);
    await emit(fake, "cancel-recording");
    expect(fake.callsOf("cancel_capture")).toHaveLength(1);
    await emit(fake, "show-settings");
    expect(shown()).toBe("pill:idle");
  });

  test("a hold while the panel is open owes no hint", async () => {
    const fake = await startApp(bridgeWithAcceptedEula());
    await emit(fake, "hotkey-pressed");
    await emit(fake, "show-settings");
    await emit(fake, "hotkey-long-press", 3100);
    await emit(fake, "show-settings");
    await emit(fake, "hotkey-pressed");
    expect(shown()).toBe("pill:idle");
  });

  test("Close re-reads the status-indicator setting; the tray toggle keeps the old value", async () => {
    const fake = bridgeWithAcceptedEula();
    let overlay = true;
    fake.on("get_always_show_overlay", () => overlay);
    await startApp(fake);

    await emit(fake, "show-settings");
    overlay = false;
    await emit(fake, "show-settings");
    await advance(100);
    expect(fake.callsOf("hide_window")).toEqual([]);
    expect(shown()).toBe("pill:idle");

    await emit(fake, "show-settings");
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await advance();
    await advance(50);
    expect(fake.callsOf("hide_window")).toHaveLength(1);
    expect(shown()).toBe("nothing");
  });
});

describe("a close from the window manager", () => {
  test("with the panel open it acts as Close: the next press records and one tray click reopens", async () => {
    const fake = bridgeWithAcceptedEula();
    let overlay = true;
    fake.on("get_always_show_overlay", () => overlay);
    await startApp(fake);
    await emit(fake, "show-settings");
    expect(shown()).toBe("settings");
    overlay = false;
    await emit(fake, "mirelo://close-requested");
    expect(shown()).toBe("nothing");
    await emit(fake, "hotkey-pressed");
    expect(shown()).toBe("pill:recording");
    await emit(fake, "cancel-recording");
    await emit(fake, "show-settings");
    expect(shown()).toBe("settings");
  });

  test("outside the panel it hides the window and leaves the cycle alone", async () => {
    const fake = await startApp(bridgeWithAcceptedEula());
    await emit(fake, "hotkey-pressed");
    await emit(fake, "mirelo://close-requested");
    expect(fake.callsOf("hide_window")).toHaveLength(1);
    expect(shown()).toBe("pill:recording");
  });

  test("the gate does not listen, so the shell keeps its own handling", async () => {
    const fake = bridgeWithAcceptedEula().answer("get_eula_status", { accepted: false, currentHash: "h", text: "x" });
    await startApp(fake);
    expect(fake.listenerCount("mirelo://close-requested")).toBe(0);
  });
});

test("download progress re-renders the panel, not the application", async () => {
  const fake = bridgeWithAcceptedEula()
    .answer("model_status", { downloaded: false, available: false, downloading: true })
    .answer("get_version", "2.4.0");
  await startApp(fake);
  await emit(fake, "show-settings");
  await advance(100);
  const appRenders = vi.mocked(useRecorder).mock.calls.length;
  for (let i = 1; i <= 20; i++) {
    await emit(fake, "download-progress", { type: "progress", downloaded_bytes: i, total_bytes: 20, percentage: i * 5 });
    await advance(100);
  }
  expect(screen.getByRole("progressbar")).toHaveStyle({ width: "100%" });
  expect(vi.mocked(useRecorder).mock.calls.length).toBe(appRenders);
});

describe("window", () => {
  test("hide-when-idle fires 50 ms after idle, is cancelled by a change, and spares the panel", async () => {
    const fake = bridgeWithAcceptedEula().answer("get_always_show_overlay", false);
    await startApp(fake);
    await advance(49);
    expect(fake.callsOf("hide_window")).toEqual([]);
    await emit(fake, "hotkey-pressed");
    await advance(100);
    expect(fake.callsOf("hide_window")).toEqual([]);
    await emit(fake, "hotkey-pressed");
    await advance(49);
    expect(fake.callsOf("hide_window")).toEqual([]);
    await advance(1);
    expect(fake.callsOf("hide_window")).toHaveLength(1);

    await emit(fake, "show-settings");
    await advance(500);
    expect(fake.callsOf("hide_window")).toHaveLength(1);
  });

  test("a recording shows the red pill even with the indicator off", async () => {
    const fake = bridgeWithAcceptedEula().answer("get_always_show_overlay", false);
    await startApp(fake);
    expect(shown()).toBe("nothing");
    await emit(fake, "hotkey-pressed");
    expect(shown()).toBe("pill:recording");
  });

  test("nothing is sent to the window while the EULA status is unknown", async () => {
    const fake = bridgeWithAcceptedEula().on("get_eula_status", () => new Promise(() => {}));
    await startApp(fake);
    await advance(1000);
    expect(fake.commands()).toEqual(["get_eula_status"]);
    expect(shown()).toBe("nothing");
  });

  test("an unaccepted EULA shows the gate in settings mode and starts nothing else", async () => {
    const fake = bridgeWithAcceptedEula().answer("get_eula_status", { accepted: false, currentHash: "h", text: "x" });
    await startApp(fake);
    await advance(20);
    expect(shown()).toBe("eula");
    expect(fake.commands().sort()).toEqual(["get_eula_status", "set_click_through", "set_window_mode"]);
    expect(fake.callsOf("set_window_mode")).toEqual([{ mode: "settings" }]);
    expect(fake.callsOf("set_click_through")).toEqual([{ enable: false }]);
    expect(fake.listenerCount("hotkey-pressed")).toBe(0);
  });

  test("modes follow the screen, one call per change on the next frame", async () => {
    const fake = bridgeWithAcceptedEula().reject("transcribe_pcm", "boom");
    await startApp(fake);
    await advance(20);
    await emit(fake, "hotkey-pressed");
    await emit(fake, "hotkey-pressed");
    await advance(20);
    await emit(fake, "show-settings");
    await advance(20);
    await emit(fake, "show-settings");
    await advance(20);
    expect(fake.callsOf("set_window_mode").map((a) => (a as { mode: string }).mode)).toEqual([
      "pill",
      "error",
      "settings",
      "error",
    ]);
  });

  describe("a hidden page, which gets no frames, asks for its mode at once", () => {
    let hidden = false;
    beforeEach(() => {
      hidden = false;
      vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
    });
    afterEach(() => {
      vi.restoreAllMocks();
    });
    const hide = () =>
      act(() => {
        hidden = true;
        document.dispatchEvent(new Event("visibilitychange"));
      });

    test("accepted through the gate while the program has hidden the window: the pill is asked for", async () => {
      const fake = bridgeWithAcceptedEula().answer("get_eula_status", { accepted: false, currentHash: "h", text: "x" });
      // The program hides the window while it stores the acceptance.
      fake.on("accept_eula", () => {
        hidden = true;
        return null;
      });
      await startApp(fake);
      await advance(20);
      expect(fake.callsOf("set_window_mode")).toEqual([{ mode: "settings" }]);
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "I Agree" })));
      // No frame comes: no time passes.
      await advance(0);
      expect(shown()).toBe("pill:idle");
      expect(fake.callsOf("set_window_mode")).toEqual([{ mode: "settings" }, { mode: "pill" }]);
    });

    test("hidden while its frame is pending: sent on the change of visibility, once", async () => {
      const fake = bridgeWithAcceptedEula();
      await startApp(fake);
      expect(fake.callsOf("set_window_mode")).toEqual([]);
      await hide();
      await advance(0);
      expect(fake.callsOf("set_window_mode")).toEqual([{ mode: "pill" }]);
      await advance(100);
      expect(fake.callsOf("set_window_mode")).toEqual([{ mode: "pill" }]);
    });
  });

  test("a mode superseded before its frame is never sent", async () => {
    const fake = bridgeWithAcceptedEula();
    await startApp(fake);
    await advance(20);
    await act(async () => {
      fake.emit("show-settings");
      fake.emit("show-settings");
    });
    await advance(20);
    expect(fake.callsOf("set_window_mode")).toEqual([{ mode: "pill" }]);
  });

  test("click-through: pill catches the mouse except while pasting; the toast lets clicks through", async () => {
    const fake = bridgeWithAcceptedEula();
    const stopped = deferred<ArrayBuffer>();
    const paste = deferred();
    fake.on("stop_capture", () => stopped.promise);
    fake.on("paste_text", () => paste.promise);
    const lastEnable = () => (fake.callsOf("set_click_through").at(-1) as { enable: boolean }).enable;
    await startApp(fake);
    await emit(fake, "hotkey-pressed");
    expect([shown(), lastEnable()]).toEqual(["pill:recording", false]);
    await emit(fake, "hotkey-pressed");
    expect([shown(), lastEnable()]).toEqual(["pill:processing", false]);
    stopped.resolve(samples(16));
    await advance();
    expect([shown(), lastEnable()]).toEqual(["pill:pasting", true]);
    paste.reject("Paste failed");
    await advance();
    expect([shown(), lastEnable()]).toEqual(["toast:Couldn't paste the transcript", true]);
    await emit(fake, "show-settings");
    expect(lastEnable()).toBe(false);
  });
});

describe("pill drag", () => {
  test("a drag saves the last position once, 400 ms after the last move", async () => {
    const fake = await startApp(bridgeWithAcceptedEula());
    await advance(20);
    fireEvent.mouseDown(screen.getByTestId("status-pill"), { button: 0 });
    await advance();
    expect(fake.callsOf("plugin:window|start_dragging")).toHaveLength(1);
    await emit(fake, "mirelo://window-moved", { x: 10, y: 20 });
    await advance(300);
    await emit(fake, "mirelo://window-moved", { x: 30, y: 40 });
    await advance(399);
    expect(fake.callsOf("save_pill_position")).toEqual([]);
    await advance(1);
    expect(fake.callsOf("save_pill_position")).toEqual([{ x: 30, y: 40 }]);
    await emit(fake, "mirelo://window-moved", { x: 50, y: 60 });
    await advance(1000);
    expect(fake.callsOf("save_pill_position")).toHaveLength(1);
  });

  test.each([1, 2])("mouse button %i starts no drag", async (button) => {
    const fake = await startApp(bridgeWithAcceptedEula());
    fireEvent.mouseDown(screen.getByTestId("status-pill"), { button });
    await advance();
    expect(fake.callsOf("plugin:window|start_dragging")).toEqual([]);
  });

  test("moves made by the program are not saved", async () => {
    const fake = await startApp(bridgeWithAcceptedEula());
    await advance(20);
    await emit(fake, "show-settings");
    await advance(20);
    await emit(fake, "mirelo://window-moved", { x: 5, y: 5 });
    await emit(fake, "show-settings");
    await advance(20);
    await emit(fake, "mirelo://window-moved", { x: 9, y: 9 });
    await advance(1000);
    expect(fake.callsOf("save_pill_position")).toEqual([]);
  });
});
