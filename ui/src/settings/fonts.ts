import { fontCandidates, fontProbeText, linuxFontCandidates } from './lists';

let installedFontsCache: string[] | undefined;

/**
 * The fonts offered, "monospace" last. The program hands the page the monospace families installed
 * on this machine (fontconfig): the candidates among them come first, in candidate order, then the
 * others. In a plain browser the fonts are measured instead.
 */
export function installedFonts(): string[] {
  if (installedFontsCache) return installedFontsCache;
  const listed = window.__VRLQ_IPC__?.fonts;
  installedFontsCache = [...(Array.isArray(listed) ? offeredFonts(listed) : measuredFonts()), 'monospace'];
  return installedFontsCache;
}

/** The candidates the machine lists, in candidate order, then its other families in the list's order. */
export function offeredFonts(installed: readonly string[]): string[] {
  const have = new Set(installed);
  const others = installed.filter((f) => !fontCandidates.includes(f) && f !== 'monospace');
  return [...fontCandidates.filter((f) => have.has(f)), ...new Set(others)];
}

/**
 * The candidate fonts this machine has, found by drawing-width: a font that is missing falls back to
 * the generic face behind it and measures the same. Two generic faces are tried, since the font
 * that is itself the generic monospace face (DejaVu Sans Mono on Debian) measures the same as
 * monospace.
 */
function measuredFonts(): string[] {
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    ctx = document.createElement('canvas').getContext('2d');
  } catch {
    ctx = null;
  }
  if (!ctx) return [];
  const width = (face: string) => {
    ctx!.font = `72px ${face}`;
    return ctx!.measureText(fontProbeText).width;
  };
  const generics = ['monospace', 'serif'].map((face) => [face, width(face)] as const);
  const present = (font: string) => generics.some(([face, generic]) => Math.abs(width(`"${font}", ${face}`) - generic) > 0.5);
  return [...fontCandidates, ...linuxFontCandidates].filter(present);
}
