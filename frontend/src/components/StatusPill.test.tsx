import { render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StatusPill } from "./StatusPill";

// The pill's classes as index.css animates them, two held opacity samples each (jsdom computes no
// `animation` shorthand, so the rules set its longhands).
const STYLES = `
  @keyframes blink { 0% { opacity: 0.25; } 50% { opacity: 0.75; } }
  .mirelo-ring, .mirelo-dot, .mirelo-wave-bar { animation-name: blink; animation-duration: 100ms; }
  .mirelo-ring-processing { animation-name: none; }
`;

let sheet: HTMLStyleElement;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  sheet = document.createElement("style");
  sheet.textContent = STYLES;
  document.head.append(sheet);
});

afterEach(() => {
  sheet.remove();
  vi.useRealTimers();
});

describe("StatusPill motion", () => {
  it("plays the recording motion from its own timer and hands the elements back afterwards", () => {
    const { container, rerender } = render(<StatusPill state="recording" />);
    const ring = container.querySelector<HTMLElement>(".mirelo-ring")!;
    const taken = [...container.querySelectorAll<HTMLElement>("*")].filter(
      (element) => element.style.getPropertyValue("animation-name") === "none",
    );
    expect(taken.map((element) => element.className.split(" ")[0])).toEqual([
      "mirelo-ring",
      "mirelo-dot",
      "mirelo-dot",
      "mirelo-dot",
    ]);
    expect(ring.style.opacity).toBe("0.25");
    vi.advanceTimersByTime(50);
    expect(ring.style.opacity).toBe("0.75");

    rerender(<StatusPill state="processing" />);
    expect(container.querySelector<HTMLElement>(".mirelo-ring-processing")!.getAttribute("style")).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
    // The processing motion is not stepped, so WebKit keeps it.
    for (const bar of container.querySelectorAll<HTMLElement>(".mirelo-wave-bar")) {
      expect(bar.getAttribute("style")).toBeNull();
    }
  });
});
