import { type MouseEvent, useLayoutEffect, useRef } from "react";
import type { AppState } from "../App";
import { holdAnimations } from "../lib/heldMotion";

export type PillState = Exclude<AppState, "error">;

interface StatusPillProps {
  state: PillState;
  alwaysShowOverlay?: boolean;
  onDragStart?: () => void;
}

const BACKGROUND: Record<PillState, string> = {
  idle: "#27272acc",
  starting: "#fb2c36e6",
  recording: "#fb2c36e6",
  processing: "#7f22fee6",
  pasting: "#7f22fee6",
};

export function StatusPill({ state, alwaysShowOverlay = true, onDragStart }: StatusPillProps) {
  const recording = state === "starting" || state === "recording";
  const pill = useRef<HTMLDivElement>(null);
  // The recording motion is stepped; played from a timer it costs a fraction of WebKit's clock.
  useLayoutEffect(() => (recording && pill.current ? holdAnimations(pill.current) : undefined), [recording]);

  if (!alwaysShowOverlay && state === "idle") return null;

  const handleMouseDown = (event: MouseEvent) => {
    if (!onDragStart || event.button !== 0) return;
    event.preventDefault();
    onDragStart();
  };

  const processing = state === "processing" || state === "pasting";

  return (
    <div className="pointer-events-none flex h-full w-full items-center justify-center">
      <div
        ref={pill}
        data-testid="status-pill"
        data-state={state}
        onMouseDown={handleMouseDown}
        className="pointer-events-auto relative flex items-center justify-center overflow-hidden rounded-full"
        style={{
          width: 56,
          height: 56,
          border: "2px solid #ffffffb3",
          background: BACKGROUND[state],
          transition: "background-color 0.25s ease-out, transform 0.25s cubic-bezier(0.4, 0, 0.2, 1)",
          cursor: onDragStart ? "grab" : "default",
        }}
      >
        {state === "idle" && (
          <div className="flex items-center justify-center" style={{ gap: 3 }}>
            <span className="mirelo-idle-bar" />
            <span className="mirelo-idle-bar" />
            <span className="mirelo-idle-bar" />
          </div>
        )}
        {recording && (
          <>
            <span className="mirelo-ring mirelo-ring-recording" />
            <div className="flex items-end" style={{ height: 16, gap: 2 }}>
              <span className="mirelo-dot" />
              <span className="mirelo-dot" />
              <span className="mirelo-dot" />
            </div>
          </>
        )}
        {processing && (
          <>
            <span className="mirelo-ring mirelo-ring-processing" />
            <div className="flex items-center justify-center" style={{ gap: 2 }}>
              <span className="mirelo-wave-bar" />
              <span className="mirelo-wave-bar" />
              <span className="mirelo-wave-bar" />
              <span className="mirelo-wave-bar" />
            </div>
          </>
        )}
      </div>
    </div>
  );
}
