// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import type { VrlqIpc } from '../bridge/ipc';
import { installedFonts, offeredFonts } from './fonts';

afterEach(() => {
  delete window.__VRLQ_IPC__;
});

describe('fonts', () => {
  it.each([
    { installed: [], offered: [] },
    // Debian's own: the candidate, though it is the generic face and measures as such.
    { installed: ['DejaVu Sans Mono'], offered: ['DejaVu Sans Mono'] },
    // Candidates in their own order first, then the machine's others in its order, each once.
    {
      installed: ['Go Mono', 'Liberation Mono', 'Noto Sans Mono', 'Cascadia Code', 'Go Mono', 'monospace'],
      offered: ['Cascadia Code', 'Liberation Mono', 'Go Mono', 'Noto Sans Mono'],
    },
  ])('offers $installed as $offered', ({ installed, offered }) => {
    expect(offeredFonts(installed)).toEqual(offered);
  });

  it('takes the families the program lists, without measuring, and keeps them for the page', () => {
    const ipc = { fonts: ['Terminus', 'Hack'] } as unknown as VrlqIpc;
    window.__VRLQ_IPC__ = ipc;
    expect(installedFonts()).toEqual(['Hack', 'Terminus', 'monospace']);
    delete window.__VRLQ_IPC__;
    expect(installedFonts()).toEqual(['Hack', 'Terminus', 'monospace']);
  });
});
