import { fontCandidates, fontProbeText } from './lists';

let installedFontsCache: string[] | undefined;

/**
 * The candidate fonts this machine has, found by drawing-width: a font that is missing falls back to
 * the generic monospace face and measures the same. "monospace" always ends the list.
 */
export function installedFonts(): string[] {
  if (installedFontsCache) return installedFontsCache;
  let ctx: CanvasRenderingContext2D | null = null;
  try {
    ctx = document.createElement('canvas').getContext('2d');
  } catch {
    ctx = null;
  }
  const found: string[] = [];
  if (ctx) {
    const width = (face: string) => {
      ctx!.font = `72px ${face}`;
      return ctx!.measureText(fontProbeText).width;
    };
    const generic = width('monospace');
    for (const font of fontCandidates) if (Math.abs(width(`"${font}", monospace`) - generic) > 0.5) found.push(font);
  }
  installedFontsCache = [...found, 'monospace'];
  return installedFontsCache;
}
