// WebKit runs a CSS animation from the display's refresh: while one runs, the web view renders
// and the window's vblank monitor wakes at 60 Hz, even when the keyframes are held samples that
// change every 50 ms, and painted in software that costs about a second of CPU per 10 s. A timer
// that sets a held value when the next one is due lets both sleep between the samples. So such
// animations are taken over: their keyframes, durations and delays stay those of the stylesheet,
// only the clock is ours. The keyframes must be held (step-end), as nothing is interpolated here.

interface Track {
  element: HTMLElement;
  properties: string[];
  frames: { offset: number; values: Record<string, string> }[];
  duration: number;
  delay: number;
  origin: number;
}

const KEYFRAME_FIELDS = new Set(["offset", "computedOffset", "easing", "composite"]);
// Timers are set to whole milliseconds and may fire a hair early; this keeps a tick from seeing
// the sample that is just ending, which would cost a second wakeup.
const LATE_MS = 0.5;

function cssName(property: string): string {
  return property.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`);
}

function takeOver(animation: Animation, now: number): Track | null {
  const effect = animation.effect as KeyframeEffect | null;
  const element = effect?.target;
  if (!effect || !(element instanceof HTMLElement)) return null;
  const timing = effect.getComputedTiming();
  const duration = Number(timing.duration);
  if (!(duration > 0)) return null;
  const frames = effect.getKeyframes().map((keyframe) => {
    const values: Record<string, string> = {};
    for (const [key, value] of Object.entries(keyframe)) {
      if (!KEYFRAME_FIELDS.has(key) && value != null) values[cssName(key)] = String(value);
    }
    return { offset: Number(keyframe.computedOffset), values };
  });
  if (frames.length === 0) return null;
  const properties = [...new Set(frames.flatMap((frame) => Object.keys(frame.values)))];
  const origin = now - Number(animation.currentTime ?? 0);
  animation.cancel();
  return { element, properties, frames, duration, delay: Number(timing.delay ?? 0), origin };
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
 * Takes over the CSS animations of the elements under `container` and plays their held keyframes
 * from a timer; the returned function stops and leaves the elements to the stylesheet again.
 */
export function holdAnimations(container: HTMLElement): () => void {
  // Without the Web Animations API there is no animation to take over, and CSS keeps it.
  if (typeof container.getAnimations !== "function") return () => {};
  const now = performance.now();
  // Transitions (the pill's colour) stay WebKit's: they end by themselves.
  const tracks = [...container.querySelectorAll<HTMLElement>("*")]
    .flatMap((element) => element.getAnimations())
    .filter((animation) => "animationName" in animation)
    .map((animation) => takeOver(animation, now))
    .filter((track): track is Track => track !== null);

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
  };
}
