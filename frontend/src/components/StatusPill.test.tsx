import { render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StatusPill } from "./StatusPill";

// jsdom has no Web Animations: every element with a class whose name starts with "mirelo-" reports
// one running CSS animation of two held opacity samples, as WebKit would for the pill's classes.
const cancelled: string[] = [];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] });
  cancelled.length = 0;
  Object.assign(Element.prototype, {
    getAnimations(this: Element) {
      const name = [...this.classList].find((c) => c.startsWith("mirelo-") && !c.endsWith("-recording"));
      if (!name) return [];
      return [
        {
          animationName: name,
          currentTime: 0,
          cancel: () => cancelled.push(name),
          effect: {
            target: this,
            getComputedTiming: () => ({ duration: 100, delay: 0 }),
            getKeyframes: () => [
              { offset: 0, computedOffset: 0, opacity: "0.25" },
              { offset: 0.5, computedOffset: 0.5, opacity: "0.75" },
            ],
          },
        },
      ];
    },
  });
});

afterEach(() => {
  delete (Element.prototype as { getAnimations?: unknown }).getAnimations;
  vi.useRealTimers();
});

describe("StatusPill motion", () => {
  it("plays the recording motion from its own timer and hands the elements back afterwards", () => {
    const { container, rerender } = render(<StatusPill state="recording" />);
    const ring = container.querySelector<HTMLElement>(".mirelo-ring")!;
    expect(cancelled).toEqual(["mirelo-ring", "mirelo-dot", "mirelo-dot", "mirelo-dot"]);
    expect(ring.style.opacity).toBe("0.25");
    vi.advanceTimersByTime(50);
    expect(ring.style.opacity).toBe("0.75");

    rerender(<StatusPill state="processing" />);
    expect(container.querySelector<HTMLElement>(".mirelo-ring-processing")!.style.opacity).toBe("");
    expect(vi.getTimerCount()).toBe(0);
    // The processing motion is not stepped, so WebKit keeps it.
    expect(cancelled).toHaveLength(4);
  });
});
