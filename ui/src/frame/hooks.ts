import { useCallback, useEffect, useRef, useState } from 'react';

export const NOTE_MS = 5_000;
export const BUSY_MS = 1_500;
export const TICK_MS = 1_000;

/** The status-bar note: cleared 5 s after it last changed; setting the text already shown is no change. */
export function useNote(): [string | null, (text: string | null) => void] {
  const [note, setNoteState] = useState<string | null>(null);
  const shown = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const setNote = useCallback((text: string | null) => {
    if (text === shown.current) return;
    shown.current = text;
    setNoteState(text);
    clearTimeout(timer.current);
    if (text !== null)
      timer.current = setTimeout(() => {
        shown.current = null;
        setNoteState(null);
      }, NOTE_MS);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [note, setNote];
}

/** On while output keeps arriving anywhere; off 1.5 s after the last chunk. One timer, replaced on every pulse. */
export function useBusy(): [boolean, () => void] {
  const [busy, setBusy] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const pulse = useCallback(() => {
    setBusy(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setBusy(false), BUSY_MS);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [busy, pulse];
}

/** A counter raised once a second while `running`, so elapsed times redraw. */
export function useTick(running: boolean): number {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setTick((n) => n + 1), TICK_MS);
    return () => clearInterval(timer);
  }, [running]);
  return tick;
}
