// Reverse video with the scheme's default colours draws its text in the scheme's own background
// (made opaque), as xterm and the emulator's GPU renderer do. xterm.js 5.5's DOM renderer, which
// draws when the window renders in software, checks such text's contrast against the default
// foreground instead of the background: the pair has no contrast at all, so the text was lightened
// or darkened to grey on the foreground colour. Recording that pair as needing no adjustment lets
// the renderer's own rule for it apply. The renderer's colour set is not public: without it this
// does nothing.
import type { IDisposable, Terminal } from '@xterm/xterm';

interface ContrastCache {
  setColor(background: number, foreground: number, adjusted: null): void;
}

interface ColourSet {
  foreground: { rgba: number };
  contrastCache: ContrastCache;
  halfContrastCache: ContrastCache;
}

interface ThemeService {
  colors: ColourSet;
  onChangeColors(listener: (colours: ColourSet) => void): IDisposable;
}

const exempt = (colours: ColourSet) => {
  const fg = colours.foreground.rgba;
  for (const cache of [colours.contrastCache, colours.halfContrastCache]) cache?.setColor(fg, fg, null);
};

/** Keeps reversed default text in the background colour for the terminal's life, across themes. */
export function keepReverseVideoInBackground(term: Terminal): IDisposable {
  const themes = (term as unknown as { _core?: { _themeService?: ThemeService } })._core?._themeService;
  if (!themes?.colors || typeof themes.onChangeColors !== 'function') return { dispose: () => {} };
  exempt(themes.colors);
  // Every new theme or colour change empties the caches, then announces the new colours.
  return themes.onChangeColors(exempt);
}
