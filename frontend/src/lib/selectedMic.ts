import { SELECTED_MIC_KEY } from "../api";

// Web storage can be refused for a page served from the shell's own scheme; a refused read means
// the default input, and a refused write only loses the choice, never the recording.

export function readSelectedMic(): string {
  try {
    return localStorage.getItem(SELECTED_MIC_KEY) ?? "";
  } catch {
    return "";
  }
}

export function writeSelectedMic(id: string): void {
  try {
    localStorage.setItem(SELECTED_MIC_KEY, id);
  } catch (reason) {
    console.warn("could not store the microphone choice:", reason);
  }
}
