import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { holdAnimations } from "./heldMotion";

// jsdom has no Web Animations, so each element gets the CSS animations WebKit would report for it.

interface FakeAnimation {
  animationName?: string;
  transitionProperty?: string;
  currentTime: number;
  cancel: ReturnType<typeof vi.fn>;
  effect: { target: Element; getComputedTiming(): object; getKeyframes(): object[] };
}

function animate(
  element: HTMLElement,
  options: { name?: string; transition?: string; duration: number; delay?: number; currentTime?: number },
  keyframes: [number, Record<string, string>][],
): FakeAnimation {
  const animation: FakeAnimation = {
    ...(options.name ? { animationName: options.name } : { transitionProperty: options.transition }),
    currentTime: options.currentTime ?? 0,
    cancel: vi.fn(),
    effect: {
      target: element,
      getComputedTiming: () => ({ duration: options.duration, delay: options.delay ?? 0 }),
      getKeyframes: () =>
        keyframes.map(([offset, values]) => ({
          offset,
          computedOffset: offset,
          easing: "steps(1)",
          composite: "auto",
          ...values,
        })),
    },
  };
  const previous = (element as unknown as { getAnimations(): FakeAnimation[] }).getAnimations();
  Object.assign(element, { getAnimations: () => [...previous, animation] });
  return animation;
}

function pill() {
  const container = document.createElement("div");
  const ring = document.createElement("span");
  const dot = document.createElement("span");
  container.append(ring, dot);
  for (const element of [container, ring, dot]) Object.assign(element, { getAnimations: () => [] });
  return { container, ring, dot };
}

/** The values `read` gives each time the page's timer runs, for `until` ms. */
function timeline(until: number, read: () => string): [number, string][] {
  const start = performance.now();
  const seen: [number, string][] = [[0, read()]];
  while (performance.now() - start < until) {
    vi.advanceTimersToNextTimer();
    seen.push([Math.round(performance.now() - start), read()]);
  }
  return seen;
}

describe("holdAnimations", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("plays held keyframes from where the animation was, waking only when a value changes", () => {
    const { container, ring } = pill();
    const css = animate(ring, { name: "pulse", duration: 400, currentTime: 150 }, [
      [0, { opacity: "0.5" }],
      [0.25, { opacity: "0.75" }],
      [0.5, { opacity: "1" }],
      [1, { opacity: "0.5" }],
    ]);
    holdAnimations(container);
    expect(css.cancel).toHaveBeenCalledOnce();
    // 150 ms in: the 25 % sample until 200 ms, then 50 % until the cycle ends at 400 ms, and again.
    expect(timeline(600, () => ring.style.opacity)).toEqual([
      [0, "0.75"],
      [50, "1"],
      [250, "0.5"],
      [350, "0.75"],
      [450, "1"],
      [650, "0.5"],
    ]);
  });

  it("keeps each animation's delay and a flat tail without waking for it", () => {
    const { container, dot } = pill();
    animate(dot, { name: "bounce", duration: 300, delay: 100 }, [
      [0, { height: "6px" }],
      [1 / 3, { height: "14px" }],
      [2 / 3, { height: "6px" }],
      [1, { height: "6px" }],
    ]);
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
    const { container, ring, dot } = pill();
    const colour = animate(ring, { transition: "background-color", duration: 250 }, [
      [0, { backgroundColor: "red" }],
      [1, { backgroundColor: "blue" }],
    ]);
    animate(dot, { name: "bounce", duration: 300 }, [
      [0, { height: "6px", marginTop: "1px" }],
      [0.5, { height: "14px", marginTop: "2px" }],
    ]);
    const stop = holdAnimations(container);
    expect(colour.cancel).not.toHaveBeenCalled();
    expect(ring.style.backgroundColor).toBe("");
    expect(dot.style.marginTop).toBe("1px");
    stop();
    expect(dot.getAttribute("style")).toBe("");
    expect(vi.getTimerCount()).toBe(0);
  });
});
