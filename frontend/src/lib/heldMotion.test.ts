import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { holdAnimations } from "./heldMotion";

// The stylesheet gives the animations, as index.css does for the pill. jsdom computes no
// `animation` shorthand, so the rules here set its longhands.
const STYLES = `
  @keyframes pulse { 0% { opacity: 0.5; } 25% { opacity: 0.75; } 50% { opacity: 1; } 100% { opacity: 0.5; } }
  @keyframes bounce { 0% { height: 6px; } 33.333% { height: 14px; } 66.667%, to { height: 6px; } }
  @keyframes slide { from { height: 6px; margin-top: 1px; } 50% { height: 14px; margin-top: 2px; } }
  .ring { animation-name: pulse; animation-duration: 400ms; }
  .dot { animation-name: bounce; animation-duration: 0.3s; animation-delay: 0.1s; }
  .slide { animation-name: slide; animation-duration: 300ms; }
  .fade { transition-property: background-color; transition-duration: 250ms; }
`;

function pill(ringClass: string, dotClass: string) {
  const container = document.createElement("div");
  const ring = document.createElement("span");
  const dot = document.createElement("span");
  ring.className = ringClass;
  dot.className = dotClass;
  container.append(ring, dot);
  document.body.append(container);
  return { container, ring, dot };
}

/** The values `read` gives each time the page's timer runs, for `until` ms. */
function timeline(until: number, read: () => string): [number, string][] {
  const start = performance.now();
  const seen: [number, string][] = [[0, read()]];
  while (performance.now() - start < until && vi.getTimerCount() > 0) {
    vi.advanceTimersToNextTimer();
    seen.push([Math.round(performance.now() - start), read()]);
  }
  return seen;
}

describe("holdAnimations", () => {
  let sheet: HTMLStyleElement;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
    sheet = document.createElement("style");
    sheet.textContent = STYLES;
    document.head.append(sheet);
  });
  afterEach(() => {
    vi.useRealTimers();
    sheet.remove();
    document.body.replaceChildren();
  });

  it("plays the stylesheet's held keyframes from its own timer, waking only when a value changes", () => {
    const { container, ring } = pill("ring", "");
    holdAnimations(container);
    // WebKit's own animation is stopped by the element's own style.
    expect(ring.style.getPropertyValue("animation-name")).toBe("none");
    expect(timeline(800, () => ring.style.opacity)).toEqual([
      [0, "0.5"],
      [100, "0.75"],
      [200, "1"],
      [400, "0.5"],
      [500, "0.75"],
      [600, "1"],
      [800, "0.5"],
    ]);
  });

  it("keeps each animation's delay and a flat tail without waking for it", () => {
    const { container, dot } = pill("", "dot");
    holdAnimations(container);
    expect(timeline(700, () => dot.style.height)).toEqual([
      [0, ""],
      [100, "6px"],
      [200, "14px"],
      [300, "6px"],
      [400, "6px"],
      [500, "14px"],
      [600, "6px"],
      [700, "6px"],
    ]);
  });

  it("leaves transitions to WebKit and gives the elements back to the stylesheet when stopped", () => {
    const { container, ring, dot } = pill("fade", "slide");
    const stop = holdAnimations(container);
    expect(ring.getAttribute("style")).toBeNull();
    expect(dot.style.marginTop).toBe("1px");
    stop();
    expect(dot.getAttribute("style")).toBe("");
    expect(vi.getTimerCount()).toBe(0);
  });

  // WebKit keeps every animation it has handed to a script, with its keyframes and its element,
  // for as long as the page lives: taken over that way, each recording's pill stays in memory.
  it("never asks WebKit for the animations themselves", () => {
    const handedOut = vi.fn(() => []);
    Object.assign(Element.prototype, { getAnimations: handedOut });
    Object.assign(Document.prototype, { getAnimations: handedOut });
    try {
      const { container, ring, dot } = pill("ring", "dot");
      const stop = holdAnimations(container);
      expect(handedOut).not.toHaveBeenCalled();
      expect(ring.style.opacity).toBe("0.5");
      vi.advanceTimersByTime(100);
      expect(dot.style.height).toBe("6px");
      stop();
      expect(handedOut).not.toHaveBeenCalled();
    } finally {
      delete (Element.prototype as { getAnimations?: unknown }).getAnimations;
      delete (Document.prototype as { getAnimations?: unknown }).getAnimations;
    }
  });
});
