import { describe, expect, test } from "vitest";
import { CAPTURE_CAP_HINT_KEY, classifyError, FALLBACK, HOTKEY_HOLD_HINT_KEY } from "./errorMessages";

describe("classifyError", () => {
  test.each([
    [HOTKEY_HOLD_HINT_KEY, "Tap, don't hold", "hint"],
    [CAPTURE_CAP_HINT_KEY, "Recording wrapped up early", "hint"],
    ["Model not ready — open Settings to download", "Speech model not ready", "error"],
    ["model not loaded", "Speech model not ready", "error"],
    ["No audio captured", "No audio detected", "error"],
    ["no default input device", "Microphone unavailable", "error"],
    ["default_input_config: device gone", "Microphone unavailable", "error"],
    ["Stream.Play failed", "Microphone unavailable", "error"],
    ["Unsupported sample format U8", "Microphone unavailable", "error"],
    // Rule 5 wins over the permission words of rule 8.
    ["build_input_stream: permission denied by the sound server", "Microphone unavailable", "error"],
    ["Paste failed", "Couldn't paste the transcript", "error"],
    ["paste keystroke: CGEvent keydown failed", "Couldn't paste the transcript", "error"],
    ["copy: clipboard owner did not answer", "Couldn't paste the transcript", "error"],
    ["SendInput returned 0", "Couldn't paste the transcript", "error"],
    // Paste markers win over "access denied" ...
    ["clipboard: access denied", "Couldn't paste the transcript", "error"],
    // ... and the paste precheck must not read as a microphone problem.
    ["accessibility permission required to paste", "Accessibility permission needed", "error"],
    ["Microphone permission denied", "Microphone permission needed", "error"],
    ["TCC refused the request", "Microphone permission needed", "error"],
    ["process is not authorized", "Microphone permission needed", "error"],
    ["Access Denied", "Microphone permission needed", "error"],
    ["No speech detected", "No speech detected", "error"],
    ["empty transcript", "No speech detected", "error"],
    ["transcription timed out", "That took too long", "error"],
    ["OAuth callback timed out", "That took too long", "error"],
    ["EULA not accepted", "Accept the terms to continue", "error"],
    ["you must accept the Terms", "Accept the terms to continue", "error"],
    // A decode whose speech process stopped answering, and one whose process was killed under it.
    ["decode task: timed out after 225 s without an answer from the speech process", "That took too long", "error"],
    ["decode task: the speech process was ended by signal 9 (Killed)", FALLBACK.heading, "error"],
    ["decode task: thread pool stopped", FALLBACK.heading, "error"],
    ["pcm byte length 7 is not a multiple of 4", FALLBACK.heading, "error"],
    ["", FALLBACK.heading, "error"],
  ])("%j reads as %j", (raw, heading, severity) => {
    const content = classifyError(raw);
    expect(content.heading).toBe(heading);
    expect(content.severity).toBe(severity);
  });

  test.each([
    [HOTKEY_HOLD_HINT_KEY.toUpperCase()],
    [` ${HOTKEY_HOLD_HINT_KEY}`],
    [`${CAPTURE_CAP_HINT_KEY}!`],
    [`Note: ${CAPTURE_CAP_HINT_KEY}`],
  ])("a sentinel that is not the whole exact text is no hint: %j", (raw) => {
    expect(classifyError(raw)).toEqual(FALLBACK);
  });

  test("an absent text falls back", () => {
    expect(classifyError(undefined)).toEqual(FALLBACK);
    expect(classifyError(null)).toEqual(FALLBACK);
  });

  test("a later rule still catches a sentinel-like text that carries its keyword", () => {
    expect(classifyError(`${HOTKEY_HOLD_HINT_KEY} timed out`).heading).toBe("That took too long");
  });
});
