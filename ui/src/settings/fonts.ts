import { fontCandidates, fontProbeText, linuxFontCandidates } from './lists';

let installedFontsCache: string[] | undefined;

/**
 * The candidate fonts this machine has, found by drawing-width: a font that is missing falls back to
 * the generic face behind it and measures the same. Two generic faces are tried, since the font
 * that is itself the generic monospace face (DejaVu Sans Mono on Debian) measures the same as
 * monospace. "monospace" always ends the list.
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
    const generics = ['monospace', 'serif'].map((face) => [face, width(face)] as const);
    const present = (font: string) => generics.some(([face, generic]) => Math.abs(width(`"${font}", ${face}`) - generic) > 0.5);
    for (const font of [...fontCandidates, ...linuxFontCandidates]) if (present(font)) found.push(font);
  }
  installedFontsCache = [...found, 'monospace'];
  return installedFontsCache;
}
