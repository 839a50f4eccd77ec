// Maps the texts handed to the toast (back-end error texts, the page's own texts and the hint
// sentinels) to what the user reads. The back end's texts are matched by keyword, so their
// wording is part of the contract with the back end.

export const HOTKEY_HOLD_HINT_KEY = "__mirelo:hint:hotkey-hold__";
export const CAPTURE_CAP_HINT_KEY = "__mirelo:hint:capture-cap__";

export type ToastSeverity = "error" | "hint";

export interface ErrorContent {
  heading: string;
  body: string;
  severity: ToastSeverity;
}

export interface ErrorRule {
  match: RegExp;
  content: ErrorContent;
}

function exactly(text: string): RegExp {
  return new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`);
}

// Order matters: paste markers before the permission words (paste failures can say "access
// denied"), the paste precheck's "accessibility" before the microphone permission, and the
// input-stream failures before the permission words they may carry.
export const RULES: readonly ErrorRule[] = [
  {
    match: exactly(HOTKEY_HOLD_HINT_KEY),
    content: {
      heading: "Tap, don't hold",
      body: "Tap your hotkey once to start, then tap again to stop. No need to hold it down.",
      severity: "hint",
    },
  },
  {
    match: exactly(CAPTURE_CAP_HINT_KEY),
    content: {
      heading: "Recording wrapped up early",
      body: "Mirelo records up to about 6.5 minutes at a time. Everything up to that point has been pasted.",
      severity: "hint",
    },
  },
  {
    match: /model not ready|model not loaded/i,
    content: {
      heading: "Speech model not ready",
      body: "Open Settings to download the speech recognition model.",
      severity: "error",
    },
  },
  {
    match: /no audio captured/i,
    content: {
      heading: "No audio detected",
      body: "Check that your microphone is connected and that Mirelo has microphone permission.",
      severity: "error",
    },
  },
  {
    match: /no default input device|build_input_stream|default_input_config|stream\.play|unsupported sample format/i,
    content: {
      heading: "Microphone unavailable",
      body: "Mirelo couldn't open your microphone. Try unplugging and reconnecting it, or pick a different mic in Settings.",
      severity: "error",
    },
  },
  {
    match: /paste failed|clipboard|sendinput|cgevent/i,
    content: {
      heading: "Couldn't paste the transcript",
      body: "To recover it, choose Copy Last Transcript from the tray menu, then paste into a focused text field.",
      severity: "error",
    },
  },
  {
    match: /accessibility/i,
    content: {
      heading: "Accessibility permission needed",
      body: "Enable Mirelo in System Settings → Privacy & Security → Accessibility. This transcript is on your clipboard.",
      severity: "error",
    },
  },
  {
    match: /permission|tcc|not authorized|access denied/i,
    content: {
      heading: "Microphone permission needed",
      body: "Grant Mirelo access to your microphone in your operating system's privacy settings.",
      severity: "error",
    },
  },
  {
    match: /no speech detected|empty transcript/i,
    content: {
      heading: "No speech detected",
      body: "Try speaking closer to the microphone, a little louder, or for longer.",
      severity: "error",
    },
  },
  {
    match: /timed out/i,
    content: {
      heading: "That took too long",
      body: "Mirelo stopped waiting for this dictation. Try again.",
      severity: "error",
    },
  },
  {
    match: /eula|terms/i,
    content: {
      heading: "Accept the terms to continue",
      body: "Open Settings to review and accept the end-user license agreement.",
      severity: "error",
    },
  },
];

export const FALLBACK: ErrorContent = {
  heading: "Something went wrong",
  body: "Try again, or restart Mirelo if this keeps happening.",
  severity: "error",
};

export function classifyError(raw?: string | null): ErrorContent {
  if (!raw) return FALLBACK;
  return RULES.find((rule) => rule.match.test(raw))?.content ?? FALLBACK;
}
