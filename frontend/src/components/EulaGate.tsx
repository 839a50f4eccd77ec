import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { acceptEula, errorText, quitApp } from "../api";

export const SCROLL_BOTTOM_EPSILON = 8;

interface EulaGateProps {
  text: string;
  onAccept: () => void;
}

export function EulaGate({ text, onAccept }: EulaGateProps) {
  const [scrolledToEnd, setScrolledToEnd] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState("");
  const scrollArea = useRef<HTMLDivElement>(null);
  // Clicks in one burst arrive before the re-render that disables the button.
  const submittingRef = useRef(false);

  // A text that fits without scrolling counts as read at once, so a short agreement never
  // locks the user out.
  const checkFits = useCallback(() => {
    const area = scrollArea.current;
    if (area && area.scrollHeight - area.clientHeight <= SCROLL_BOTTOM_EPSILON) setScrolledToEnd(true);
  }, []);
  useLayoutEffect(checkFits, [text, checkFits]);
  // The gate can first render in the small pill window before the settings geometry is
  // applied; measure again once the window has its real size.
  useEffect(() => {
    window.addEventListener("resize", checkFits);
    return () => window.removeEventListener("resize", checkFits);
  }, [checkFits]);

  // The gate is the only screen until acceptance: the agreement takes the keyboard, so that the
  // keys alone read it to its end (Page Down, End) and reach "I Agree" or "Quit" (Tab).
  useEffect(() => {
    scrollArea.current?.focus({ preventScroll: true });
  }, []);

  const handleScroll = useCallback(() => {
    const area = scrollArea.current;
    if (!area || scrolledToEnd) return;
    if (area.scrollHeight - area.scrollTop - area.clientHeight <= SCROLL_BOTTOM_EPSILON) setScrolledToEnd(true);
  }, [scrolledToEnd]);

  const handleAccept = async () => {
    if (!scrolledToEnd || submittingRef.current) return;
    submittingRef.current = true;
    setSubmitting(true);
    setError("");
    try {
      await acceptEula();
    } catch (reason) {
      setError(errorText(reason));
      submittingRef.current = false;
      setSubmitting(false);
      return;
    }
    onAccept();
  };

  const handleQuit = () => {
    quitApp().catch(() => {});
  };

  const acceptDisabled = !scrolledToEnd || submitting;

  return (
    <div className="flex h-full w-full select-text flex-col overflow-hidden rounded-xl border border-zinc-700 bg-zinc-900 text-zinc-100">
      <div className="border-b border-zinc-800 px-5 pt-5 pb-3">
        <h1 className="text-base font-semibold">End User License Agreement</h1>
        <p className="mt-1 text-xs text-zinc-400">Please read and accept the agreement to use Mirelo.</p>
      </div>
      <div
        ref={scrollArea}
        data-testid="eula-text"
        tabIndex={0}
        onScroll={handleScroll}
        className="eula-scroll min-h-0 outline-none flex-1 overflow-y-auto px-5 py-4 font-mono text-[12px] leading-relaxed break-words whitespace-pre-wrap text-zinc-300"
      >
        {text}
      </div>
      <div className="flex flex-col gap-2 border-t border-zinc-800 px-5 py-3">
        {!scrolledToEnd && <p className="text-xs text-zinc-500">Scroll to the bottom to enable acceptance.</p>}
        {error && (
          <p role="alert" className="text-xs text-red-400">
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          <button
            type="button"
            onClick={handleQuit}
            className="rounded-md border border-zinc-700 px-3 py-1.5 text-sm text-zinc-300 hover:bg-zinc-800"
          >
            Quit
          </button>
          <button
            type="button"
            onClick={handleAccept}
            disabled={acceptDisabled}
            className="rounded-md bg-blue-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-blue-500 disabled:cursor-not-allowed disabled:opacity-40 disabled:hover:bg-blue-600"
          >
            {submitting ? "Saving..." : "I Agree"}
          </button>
        </div>
      </div>
    </div>
  );
}
