import { useMemo } from "react";
import { cancelCapture, startCapture, stopCapture } from "../api";

export interface Recorder {
  startRecording(deviceId?: string | null): Promise<void>;
  stopRecording(): Promise<Float32Array>;
  cancelRecording(): Promise<void>;
}

/** Capture happens in the back end; the page only starts, stops and discards it. */
export function useRecorder(): Recorder {
  return useMemo(
    () => ({
      startRecording: (deviceId?: string | null) => startCapture(deviceId),
      stopRecording: () => stopCapture(),
      cancelRecording: () => cancelCapture(),
    }),
    [],
  );
}
