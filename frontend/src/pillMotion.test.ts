import { describe, expect, it } from "vitest";

// Vitest hands stylesheet imports to tests empty, so the sheet is read from disk (tests run in frontend/).
const fs = "node:fs";
const { readFileSync } = (await import(/* @vite-ignore */ fs)) as {
  readFileSync(path: string, encoding: "utf8"): string;
};
const css = readFileSync("src/index.css", "utf8");

// The pill's motion is drawn from held samples so that the software-painted web view repaints at
// most every 50 ms; these checks keep the samples honest to the motion they stand for.

function keyframes(name: string): Map<number, string> {
  const start = css.indexOf(`@keyframes ${name} {`);
  expect(start).toBeGreaterThanOrEqual(0);
  const body = css.slice(start, css.indexOf("\n}", start));
  const frames = new Map<number, string>();
  for (const [, offsets, value] of body.matchAll(/([\d.%,\s]+)\{\s*[\w-]+:\s*([^;]+);\s*\}/g)) {
    for (const offset of offsets.split(",")) frames.set(Number.parseFloat(offset), value.trim());
  }
  return frames;
}

function rule(selector: string): string {
  const match = css.match(new RegExp(`${selector.replace(/[.()]/g, "\\$&")}\\s*\\{([^}]*)\\}`));
  expect(match).not.toBeNull();
  return match![1];
}

const GRID_MS = 50;

function expectHeldSamples(name: string, durationMs: number, keys: Record<number, string>) {
  const frames = keyframes(name);
  for (const [offset, value] of Object.entries(keys)) expect(frames.get(Number(offset))).toBe(value);
  const keyOffsets = Object.keys(keys).map(Number);
  const values = [...frames.entries()].sort(([a], [b]) => a - b);
  for (const [offset] of values) {
    const steps = (offset / 100) * (durationMs / GRID_MS);
    if (!keyOffsets.includes(offset)) expect(Math.abs(steps - Math.round(steps))).toBeLessThan(0.01);
  }
  // Between two key values the samples move one way only, from the first key value to the second.
  for (let k = 0; k + 1 < keyOffsets.length; k++) {
    const segment = values
      .filter(([offset]) => offset >= keyOffsets[k] && offset <= keyOffsets[k + 1])
      .map(([, value]) => Number.parseFloat(value));
    const direction = Math.sign(segment[segment.length - 1] - segment[0]);
    for (let i = 1; i < segment.length; i++) expect(Math.sign(segment[i] - segment[i - 1]) * direction).toBeGreaterThanOrEqual(0);
    if (direction !== 0) expect(segment.length).toBeGreaterThan(3);
  }
}

describe("pill motion", () => {
  it("pulses the ring over 1.5 s between opacity 0.5 and 1 in held 50 ms samples", () => {
    expect(rule(".mirelo-ring")).toMatch(/animation:\s*mirelo-ring-pulse 1\.5s step-end infinite;/);
    expectHeldSamples("mirelo-ring-pulse", 1500, { 0: "0.5", 50: "1", 100: "0.5" });
  });

  it("bounces the dots over 1.05 s between 6 and 14 px in held 50 ms samples, 0.35 s apart", () => {
    expect(rule(".mirelo-dot")).toMatch(/animation:\s*mirelo-dot-bounce 1\.05s step-end infinite;/);
    expect(rule(".mirelo-dot:nth-child(2)")).toMatch(/animation-delay:\s*0\.35s;/);
    expect(rule(".mirelo-dot:nth-child(3)")).toMatch(/animation-delay:\s*0\.7s;/);
    expectHeldSamples("mirelo-dot-bounce", 1050, { 0: "6px", 33: "14px", 66: "6px", 100: "6px" });
  });

  it("keeps the ring still while processing", () => {
    expect(rule(".mirelo-ring-processing")).toMatch(/animation:\s*none;/);
  });
});
