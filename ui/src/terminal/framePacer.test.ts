import { describe, expect, it } from 'vitest';
import { FLOOD_BYTES, FLOOD_FRAME_MS, paceFrames, QUIET_MS } from './framePacer';

// A window whose frames, timers and clock the test drives.
function fakeWindow() {
  let clock = 0;
  let frames: FrameRequestCallback[] = [];
  let timers: { id: number; at: number; run: () => void }[] = [];
  let timerIds = 0;
  let framesAsked = 0;
  const win = {
    performance: { now: () => clock },
    requestAnimationFrame(cb: FrameRequestCallback) {
      framesAsked++;
      frames.push(cb);
      return frames.length;
    },
    cancelAnimationFrame(_id: number) {},
    setTimeout(run: () => void, ms = 0) {
      timers.push({ id: ++timerIds, at: clock + ms, run });
      return timerIds;
    },
    clearTimeout(id: number) {
      timers = timers.filter((t) => t.id !== id);
    },
  };
  return {
    win,
    nativeFramesAsked: () => frames.length,
    nativeFramesAskedInAll: () => framesAsked,
    // Moves the clock on, runs the timers due by then, then draws the display's frame.
    frameAt(time: number) {
      clock = time;
      const due = timers.filter((t) => t.at <= clock);
      timers = timers.filter((t) => t.at > clock);
      for (const t of due) t.run();
      const asked = frames;
      frames = [];
      for (const cb of asked) cb(clock);
    },
  };
}

describe('the frame pacer', () => {
  it('draws at the display rate without a flood: one frame for all requests, each callback once, in order', () => {
    const fake = fakeWindow();
    paceFrames(fake.win as never);
    const seen: string[] = [];
    fake.win.requestAnimationFrame((t) => seen.push(`a@${t}`));
    fake.win.requestAnimationFrame((t) => seen.push(`b@${t}`));
    expect(fake.nativeFramesAsked()).toBe(1);
    fake.frameAt(16);
    expect(seen).toEqual(['a@16', 'b@16']);

    const pacer = paceFrames(fake.win as never);
    pacer.output(FLOOD_BYTES);  // not more than FLOOD_BYTES: no wait
    fake.win.requestAnimationFrame((t) => seen.push(`c@${t}`));
    fake.frameAt(20);
    expect(seen).toEqual(['a@16', 'b@16', 'c@20']);
  });

  it('holds a frame during a flood until FLOOD_FRAME_MS after the last, then draws what was asked', () => {
    const fake = fakeWindow();
    const pacer = paceFrames(fake.win as never);
    const seen: number[] = [];
    fake.win.requestAnimationFrame((t) => seen.push(t));
    fake.frameAt(100);
    pacer.output(FLOOD_BYTES + 1);
    fake.win.requestAnimationFrame((t) => seen.push(t));
    fake.frameAt(116);
    fake.frameAt(125);
    expect(seen).toEqual([100]);
    const held = 100 + FLOOD_FRAME_MS;
    fake.frameAt(held); // the timer asks again, and that frame draws
    expect(seen).toEqual([100, held]);
    // That frame took the flood's count: the next one is not held.
    fake.win.requestAnimationFrame((t) => seen.push(t));
    fake.frameAt(held + 7);
    expect(seen).toEqual([100, held, held + 7]);
    // A burst after a quiet moment is not held.
    pacer.output(10 * FLOOD_BYTES);
    fake.win.requestAnimationFrame((t) => seen.push(t));
    fake.frameAt(held + 400);
    expect(seen).toEqual([100, held, held + 7, held + 400]);
  });

  it('lets a held frame go once the terminals have taken their output, and holds none when they have', () => {
    const fake = fakeWindow();
    const pacer = paceFrames(fake.win as never);
    const seen: number[] = [];
    fake.win.requestAnimationFrame((t) => seen.push(t));
    fake.frameAt(100);
    pacer.output(FLOOD_BYTES);
    pacer.output(FLOOD_BYTES);
    fake.win.requestAnimationFrame((t) => seen.push(t));
    fake.frameAt(110);
    pacer.taken(FLOOD_BYTES);
    fake.frameAt(112);
    expect(seen).toEqual([100]);  // half still to take: held
    pacer.taken(FLOOD_BYTES);  // the flood's end: the frame is asked for at once
    fake.frameAt(114);
    expect(seen).toEqual([100, 114]);
    const asked = fake.nativeFramesAskedInAll();
    fake.frameAt(100 + FLOOD_FRAME_MS);  // the cleared timer asks for nothing more
    expect(fake.nativeFramesAskedInAll()).toBe(asked);

    // Output already taken when its frame comes (the terminals keep up): not held.
    pacer.output(4 * FLOOD_BYTES);
    pacer.taken(4 * FLOOD_BYTES);
    fake.win.requestAnimationFrame((t) => seen.push(t));
    fake.frameAt(120);
    expect(seen).toEqual([100, 114, 120]);
  });

  it('leaves out a cancelled callback, runs the rest when one throws, and is installed once per window', () => {
    const fake = fakeWindow();
    const pacer = paceFrames(fake.win as never);
    expect(paceFrames(fake.win as never)).toBe(pacer);
    const seen: string[] = [];
    const cancelled = fake.win.requestAnimationFrame(() => seen.push('cancelled'));
    fake.win.requestAnimationFrame(() => {
      throw new Error('broken callback');
    });
    fake.win.requestAnimationFrame(() => seen.push('after'));
    fake.win.cancelAnimationFrame(cancelled);
    fake.frameAt(16);
    expect(seen).toEqual(['after']);
    expect(() => fake.frameAt(17)).toThrow('broken callback');  // reported on a timer of its own
  });

  it('draws a little output after a quiet moment at once, and the display paces what follows', async () => {
    const fake = fakeWindow();
    const pacer = paceFrames(fake.win as never);
    const seen: string[] = [];
    fake.frameAt(100);
    // The page's own frames, without terminal output, wait for the display.
    fake.win.requestAnimationFrame(() => seen.push('effect'));
    await Promise.resolve();
    expect(seen).toEqual([]);
    fake.frameAt(116);
    expect(seen).toEqual(['effect']);

    // An echo after a quiet moment: drawn after the task that asked, with no display frame.
    fake.frameAt(116 + QUIET_MS);
    pacer.output(3);
    fake.win.requestAnimationFrame(() => seen.push('echo'));
    const nativeBefore = fake.nativeFramesAskedInAll();
    await Promise.resolve();
    expect(seen).toEqual(['effect', 'echo']);
    expect(fake.nativeFramesAskedInAll()).toBe(nativeBefore);

    // More output right after it waits for the display's frame.
    pacer.output(3);
    fake.win.requestAnimationFrame(() => seen.push('next'));
    await Promise.resolve();
    expect(seen).toEqual(['effect', 'echo']);
    fake.frameAt(150);
    expect(seen).toEqual(['effect', 'echo', 'next']);
  });
});
