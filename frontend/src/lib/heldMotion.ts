// WebKit runs a CSS animation from the display's refresh: while one runs, the web view renders
// and the window's vblank monitor wakes at 60 Hz, even when the keyframes are held samples that
// change every 50 ms, and painted in software that costs about a second of CPU per 10 s. A timer
// that sets a held value when the next one is due lets both sleep between the samples. So such
// animations are taken over: their keyframes, durations and delays stay those of the stylesheet,
// only the clock is ours. The keyframes must be held (step-end), as nothing is interpolated here.

// The animations are read from the stylesheet and the computed style, never through the Web
// Animations API: WebKit (2.50 among others) keeps every CSS animation that getAnimations() has
// handed to a script, with its keyframes and its element, for as long as the page lives, so every
// recording would leave its pill's elements behind. Setting the element's own animation-name to
// none stops the CSS animation without a script ever holding it. Any later getAnimations() or
// animate() in the page would keep its animations the same way.

interface Track {
  element: HTMLElement;
  properties: string[];
  frames: { offset: number; values: Record<string, string> }[];
  duration: number;
  delay: number;
  origin: number;
}

// CSSRule.KEYFRAMES_RULE; the constant is not on every CSSRule implementation.
const KEYFRAMES_RULE = 7;
// Timers are set to whole milliseconds and may fire a hair early; this keeps a tick from seeing
// the sample that is just ending, which would cost a second wakeup.
const LATE_MS = 0.5;

/** A CSS time ("1.05s", "350ms") in milliseconds; NaN for anything else. */
function milliseconds(time: string): number {
  const value = time.trim();
  if (value.endsWith("ms")) return Number.parseFloat(value);
  if (value.endsWith("s")) return Number.parseFloat(value) * 1000;
  return Number.NaN;
}

/** The entries of a computed list ("a, b"); a shorter list repeats, as CSS repeats it. */
function listed(list: string, index: number): string {
  const entries = list.split(",");
  return entries[index % entries.length].trim();
}

/** The @keyframes rules of the page's stylesheets by name, also inside grouping rules; the last wins. */
function keyframesRules(): Map<string, CSSKeyframesRule> {
  const found = new Map<string, CSSKeyframesRule>();
  const visit = (rules: CSSRuleList) => {
    for (const rule of Array.from(rules)) {
      if (rule.type === KEYFRAMES_RULE) found.set((rule as CSSKeyframesRule).name, rule as CSSKeyframesRule);
      else if ("cssRules" in rule) visit((rule as CSSGroupingRule).cssRules);
    }
  };
  for (const sheet of Array.from(document.styleSheets)) {
    let rules: CSSRuleList;
    try {
      rules = sheet.cssRules;
    } catch {
      continue; // a sheet from elsewhere keeps its rules to itself
    }
    visit(rules);
  }
  return found;
}

/** The keyframes as offsets (0 to 1) and the values they set, in order. */
function framesOf(rule: CSSKeyframesRule): Track["frames"] {
  const frames: Track["frames"] = [];
  for (const keyframe of Array.from(rule.cssRules) as CSSKeyframeRule[]) {
    const values: Record<string, string> = {};
    for (let i = 0; i < keyframe.style.length; i++) {
      const property = keyframe.style.item(i);
      // A keyframe's own timing function says how to reach the next one, which held samples skip.
      if (!property.startsWith("animation")) values[property] = keyframe.style.getPropertyValue(property);
    }
    for (const key of keyframe.keyText.split(",")) {
      const text = key.trim();
      const offset = text === "from" ? 0 : text === "to" ? 1 : Number.parseFloat(text) / 100;
      if (offset >= 0 && offset <= 1) frames.push({ offset, values });
    }
  }
  return frames.sort((a, b) => a.offset - b.offset);
}

/** The CSS animations the element's computed style gives it, each to be played from `now`. */
function tracksOf(element: HTMLElement, style: CSSStyleDeclaration, rules: Map<string, CSSKeyframesRule>, now: number) {
  const tracks: Track[] = [];
  style.animationName.split(",").forEach((entry, index) => {
    const name = entry.trim();
    const rule = rules.get(name);
    const duration = milliseconds(listed(style.animationDuration || "0s", index));
    if (!rule || !(duration > 0)) return;
    const frames = framesOf(rule);
    if (frames.length === 0) return;
    const properties = [...new Set(frames.flatMap((frame) => Object.keys(frame.values)))];
    const delay = milliseconds(listed(style.animationDelay || "0s", index));
    tracks.push({ element, properties, frames, duration, delay: Number.isNaN(delay) ? 0 : delay, origin: now });
  });
  return tracks;
}

/** Applies the held sample due at `now`; returns the milliseconds until the next one. */
function apply(track: Track, now: number): number {
  const local = now - track.origin - track.delay;
  if (local + LATE_MS < 0) {
    for (const property of track.properties) track.element.style.removeProperty(property);
    return -local;
  }
  const cycle = Math.floor((local + LATE_MS) / track.duration);
  const progress = (local - cycle * track.duration) / track.duration;
  let current = track.frames[0];
  let next: number | null = null;
  for (const frame of track.frames) {
    if (frame.offset * track.duration <= progress * track.duration + LATE_MS) current = frame;
    else if (next === null) next = frame.offset;
  }
  for (const property of track.properties) {
    const value = current.values[property];
    if (value === undefined) track.element.style.removeProperty(property);
    else track.element.style.setProperty(property, value);
  }
  return ((next ?? 1) - progress) * track.duration;
}

/**
 * Takes over the CSS animations of the elements under `container`, as they start with the elements,
 * and plays their held keyframes from a timer; the returned function stops and leaves the elements
 * to the stylesheet again.
 */
export function holdAnimations(container: HTMLElement): () => void {
  const now = performance.now();
  // Transitions (the pill's colour) stay WebKit's: they end by themselves.
  const tracks: Track[] = [];
  const stopped: HTMLElement[] = [];
  let rules: Map<string, CSSKeyframesRule> | undefined;
  for (const element of container.querySelectorAll<HTMLElement>("*")) {
    const style = getComputedStyle(element);
    if (!style.animationName || style.animationName === "none") continue;
    // Read once, and only when some element has an animation at all.
    rules ??= keyframesRules();
    const own = tracksOf(element, style, rules, now);
    if (own.length === 0) continue;
    element.style.setProperty("animation-name", "none");
    stopped.push(element);
    tracks.push(...own);
  }

  let timer: ReturnType<typeof setTimeout> | undefined;
  const tick = () => {
    const at = performance.now();
    const wait = Math.min(...tracks.map((track) => apply(track, at)));
    timer = setTimeout(tick, Math.max(Math.round(wait), 1));
  };
  if (tracks.length > 0) tick();
  return () => {
    clearTimeout(timer);
    for (const track of tracks) for (const property of track.properties) track.element.style.removeProperty(property);
    for (const element of stopped) element.style.removeProperty("animation-name");
  };
}
