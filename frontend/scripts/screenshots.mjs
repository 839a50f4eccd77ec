#!/usr/bin/env node
// Renders every screen of the built page in headless Chromium against an in-page fake bridge and
// writes PNGs under frontend/screenshots/ for review; it fails when a line of text runs past the
// card that holds it. Run `npm run build` first, or use `npm run screenshots`, which does both.
// Chromium comes from Debian (/usr/bin/chromium), or from $CHROMIUM.
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(root, "dist");
const out = join(root, "screenshots");
const ORIGIN = "http://mirelo.localhost";

const SIZES = { pill: [96, 96], error: [340, 96], settings: [340, 840] };
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".map": "application/json" };

const EULA_TEXT = Array.from(
  { length: 40 },
  (_, i) =>
    `${i + 1}. Clause ${i + 1}\n\nThe licensee may use the software on devices they own or control. ` +
    "Nothing in this clause limits rights that cannot be limited by law.\n",
).join("\n");

// A back end whose model is installed and running, EULA accepted, OpenRouter not connected.
const BASE = {
  get_eula_status: { accepted: true, currentHash: "0".repeat(64), text: EULA_TEXT },
  get_always_show_overlay: true,
  load_model: null,
  set_window_mode: null,
  set_click_through: null,
  hide_window: null,
  start_capture: null,
  stop_capture: { __samples: 16000 },
  transcribe_pcm: { success: true, text: "hello world ", message: "", error: "" },
  paste_text: null,
  cancel_capture: null,
  list_audio_devices: [
    { id: "pulse:alsa_input.usb-mic", label: "USB Microphone", isDefault: false },
    { id: "pulse:alsa_input.pci-analog", label: "Built-in Audio Analog Stereo", isDefault: true },
  ],
  get_current_hotkey: null,
  model_status: { downloaded: true, available: true, downloading: false },
  engine_status: { available: true, running: true, loading: false, loadError: null },
  get_auto_start: false,
  get_auto_update_enabled: true,
  get_version: "2.4.0",
  get_platform: "linux",
  is_enhancer_enabled: false,
  enhancer_has_api_key: false,
  get_enhancer_model: null,
  enhancer_default_model: "openai/gpt-4o-mini",
  get_vocabulary: [],
  get_hotkey_fallback: null,
  get_hotkey_warning: null,
  get_pending_update: null,
  set_vocabulary: null,
};

const VOCABULARY = [
  { heard: ["mirello", "mirrelo", "mi rello"], write: "Mirelo" },
  { heard: ["kuber netties"], write: "Kubernetes" },
  { heard: ["post gress", "postgres q l"], write: "PostgreSQL" },
];

const press = (at) => [at, "hotkey-pressed", null];

// Error texts as long as the back end gives them, with words far wider than the panel.
const LONG = {
  connect:
    'open browser: Launcher "xdg-open" "https://openrouter.ai/auth?callback_url=https%3A%2F%2Fmirelo.app%2Fauth%2Fcallback' +
    '&code_challenge=Xq3vQ9mZ2bR7tL1wY8kH5nC0pE4sJ6uA_dF-gT2rV1o&code_challenge_method=S256" failed with exit status: 4',
  download: `checksum encoder.int8.onnx.part1: expected ${"3f".repeat(32)}, got ${"a0".repeat(32)}`,
  load: "/home/someone/Library/Caches/parakeet-models/parakeet-tdt-0.6b-v3/encoder.int8.onnx: protobuf parsing failed",
  hotkey: `Ctrl+Shift+${"Q".repeat(60)}`,
};

// name → window size, answers over BASE, commands that never answer, events [ms, name, payload],
// and optional clicks by visible text after the events.
const SCENARIOS = {
  "pill-idle": { size: "pill" },
  "pill-recording": { size: "pill", events: [press(100)] },
  "pill-processing": { size: "pill", pending: ["transcribe_pcm"], events: [press(100), press(200)] },
  "pill-pasting": { size: "pill", pending: ["paste_text"], events: [press(100), press(200)] },
  "toast-error": { size: "error", rejects: { load_model: "model files missing" }, events: [press(100)] },
  "toast-paste-error": {
    size: "error",
    rejects: { paste_text: "paste keystroke: CGEvent keydown failed" },
    events: [press(100), press(200)],
  },
  "toast-hint": { size: "error", events: [press(100), [150, "hotkey-long-press", 3200], press(200)] },
  "settings-model-missing": {
    size: "settings",
    answers: { model_status: { downloaded: false, available: false, downloading: false } },
    events: [[100, "show-settings", null]],
  },
  "settings-downloading": {
    size: "settings",
    answers: { model_status: { downloaded: false, available: false, downloading: true } },
    events: [
      [100, "show-settings", null],
      [300, "download-progress", { type: "progress", downloaded_bytes: 248077146, total_bytes: 670478772, percentage: 37 }],
    ],
  },
  "settings-running-connected": {
    size: "settings",
    answers: { enhancer_has_api_key: true, is_enhancer_enabled: true, get_vocabulary: VOCABULARY },
    events: [[100, "show-settings", null]],
    clicks: ["Advanced"],
  },
  "settings-not-connected": {
    size: "settings",
    answers: {
      get_hotkey_warning: "This key types a character in other applications while it is the hotkey.",
      get_pending_update: { available: true, current_version: "2.4.0", latest_version: "2.5.0", download_url: "https://example.invalid/download" },
      engine_status: { available: true, running: false, loading: false, loadError: "encoder.int8.onnx: file is truncated" },
    },
    events: [[100, "show-settings", null]],
  },
  "settings-long-errors": {
    size: "settings",
    answers: {
      get_hotkey_fallback: { original: LONG.hotkey, fallback: "`" },
      engine_status: { available: true, running: false, loading: false, loadError: LONG.load },
      download_model: { success: false, error: LONG.download },
    },
    rejects: { initiate_openrouter_oauth: LONG.connect },
    events: [[100, "show-settings", null]],
    clicks: ["Repair model", "Connect with OpenRouter"],
  },
  "vocabulary-long-error": {
    size: "settings",
    answers: { get_vocabulary: VOCABULARY },
    rejects: { set_vocabulary: `"${"Q".repeat(80)}" has more than 10 spellings` },
    events: [[100, "show-settings", null]],
    clicks: ["Vocabulary", "Kubernetes", "Save"],
  },
  "vocabulary-empty": { size: "settings", events: [[100, "show-settings", null]], clicks: ["Vocabulary"] },
  "vocabulary-entries": {
    size: "settings",
    answers: { get_vocabulary: VOCABULARY, enhancer_has_api_key: true, is_enhancer_enabled: true },
    events: [[100, "show-settings", null]],
    clicks: ["Vocabulary"],
  },
  "vocabulary-editing": {
    size: "settings",
    answers: { get_vocabulary: VOCABULARY },
    events: [[100, "show-settings", null]],
    clicks: ["Vocabulary", "Kubernetes"],
  },
  eula: { size: "settings", answers: { get_eula_status: { accepted: false, currentHash: "", text: EULA_TEXT } } },
};

// Runs inside the page before its own script: the bridge the shell would inject.
function installFakeBridge(scenario) {
  const listeners = new Map();
  const answer = (command) => {
    if (scenario.pending.includes(command)) return new Promise(() => {});
    if (command in scenario.rejects) return Promise.reject(scenario.rejects[command]);
    if (command.startsWith("plugin:")) return Promise.resolve(null);
    if (!(command in scenario.answers)) return Promise.reject(`Command ${command} not found`);
    const value = scenario.answers[command];
    if (value && typeof value === "object" && "__samples" in value) {
      return Promise.resolve(new Float32Array(value.__samples).fill(0.1).buffer);
    }
    return Promise.resolve(structuredClone(value));
  };
  window.__MIRELO__ = Object.freeze({
    invoke: (command) => answer(command),
    listen: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  });
  // An event waits for its first listener, as a real one would find the page subscribed.
  const deliver = (event, payload, tries) => {
    const handlers = listeners.get(event);
    if (handlers && handlers.size) handlers.forEach((handler) => handler(payload));
    else if (tries > 0) setTimeout(() => deliver(event, payload, tries - 1), 20);
  };
  for (const [at, event, payload] of scenario.events) setTimeout(() => deliver(event, payload, 100), at);
  // A desktop-like backdrop so the transparent window's shapes can be seen.
  document.addEventListener("DOMContentLoaded", () => {
    document.documentElement.style.background = "#475569";
  });
}

async function main() {
  if (!existsSync(join(dist, "index.html"))) throw new Error("no build in frontend/dist: run `npm run build` first");
  mkdirSync(out, { recursive: true });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none"],
  });
  const only = process.argv.slice(2);
  let failed = false;
  try {
    for (const [name, setup] of Object.entries(SCENARIOS)) {
      if (only.length && !only.includes(name)) continue;
      const [width, height] = SIZES[setup.size];
      const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 2 });
      const page = await context.newPage();
      page.on("pageerror", (error) => console.error(`${name}: page error: ${error.message}`));
      await page.route(`${ORIGIN}/**`, (route) => {
        const path = new URL(route.request().url()).pathname;
        const file = join(dist, path === "/" ? "index.html" : path);
        const body = existsSync(file) ? readFileSync(file) : readFileSync(join(dist, "index.html"));
        route.fulfill({ body, contentType: TYPES[extname(file)] ?? "text/html" });
      });
      const scenario = {
        answers: { ...BASE, ...(setup.answers ?? {}) },
        rejects: setup.rejects ?? {},
        pending: setup.pending ?? [],
        events: setup.events ?? [],
      };
      await page.addInitScript(installFakeBridge, scenario);
      await page.goto(`${ORIGIN}/`);
      const lastEvent = Math.max(0, ...scenario.events.map(([at]) => at));
      await page.waitForTimeout(lastEvent + 300);
      for (const text of setup.clicks ?? []) {
        await page.getByText(text, { exact: false }).first().click();
        await page.waitForTimeout(150);
      }
      // Let the animations reach a representative frame.
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(out, `${name}.png`) });
      const overflowing = await page.evaluate(textPastItsCard);
      await context.close();
      console.log(`screenshots/${name}.png`);
      for (const what of overflowing) {
        console.error(`${name}: text past its card: ${what}`);
        failed = true;
      }
    }
  } finally {
    await browser.close();
  }
  if (failed) process.exit(1);
}

// Runs in the page: every line of text that reaches past the content box of the card around it
// (its nearest bordered box), save text cut with an ellipsis on purpose.
function textPastItsCard() {
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim()) continue;
    let card = node.parentElement;
    let cut = false;
    for (let at = card; at && at !== document.body; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.textOverflow === "ellipsis" || style.webkitLineClamp !== "none") cut = true;
    }
    while (card && card !== document.body && parseFloat(getComputedStyle(card).borderRightWidth) === 0) {
      card = card.parentElement;
    }
    if (cut || !card || card === document.body) continue;
    const style = getComputedStyle(card);
    const box = card.getBoundingClientRect();
    const left = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
    const right = box.left + parseFloat(style.borderLeftWidth) + card.clientWidth - parseFloat(style.paddingRight);
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const line of range.getClientRects()) {
      if (line.left < left - 1 || line.right > right + 1) {
        found.push(`"${node.textContent.slice(0, 50)}" spans ${Math.round(line.left)}..${Math.round(line.right)} px, its card ${Math.round(left)}..${Math.round(right)} px`);
        break;
      }
    }
  }
  return found;
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
