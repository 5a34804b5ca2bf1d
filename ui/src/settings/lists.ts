import type { Look, Origin, Scope, SettingSpec, SettingValue } from '../clients/types';

/** Badge text per origin of a resolved value. */
export const originLabels: Record<Origin, string> = {
  default: 'default',
  global: 'global',
  group: 'group',
  host: 'host',
  runtime: 'session',
};

/** Every integer or float kind name (u32, u64, f32, …) is edited as a number. */
export const isNumberKind = (kind: string) => /^[uif]\d+$/.test(kind);

/** How a built-in default reads in a reset button's title. */
export function describeFallback(value: SettingValue | undefined): string {
  if (value === null || value === undefined) return 'not set';
  if (value === true) return 'on';
  if (value === false) return 'off';
  return String(value);
}

export const topCategory = (category: string) => category.split('/')[0];

/**
 * A text setting whose help says it takes one entry per line (forwards, jump hosts) is edited in a
 * field of several lines, which keeps the line breaks.
 */
export const takesLines = (spec: Pick<SettingSpec, 'help'>) => /\bone per line\b|\bnewlines\b/i.test(spec.help);

/** The settings a search or a category picks, grouped by full category in order of first appearance. */
export function pickSettings(settings: SettingSpec[], search: string, category: string | null): [string, SettingSpec[]][] {
  const needle = search.trim().toLowerCase();
  const chosen = needle
    ? settings.filter((s) => [s.label, s.category, s.key, s.help].some((t) => t.toLowerCase().includes(needle)))
    : category !== null
      ? settings.filter((s) => topCategory(s.category) === category)
      : settings;
  const sections = new Map<string, SettingSpec[]>();
  for (const s of chosen) sections.set(s.category, [...(sections.get(s.category) ?? []), s]);
  return [...sections];
}

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** The title of a tab's appearance popup. */
export function appearanceTitle(scope: Scope, label: string): string {
  if (scope.kind === 'global') return 'All sessions';
  return scope.kind === 'shell' ? `Shell: ${label}` : `Host: ${label}`;
}

export const fontCandidates = [
  'Cascadia Mono', 'Cascadia Code', 'Consolas', 'JetBrains Mono', 'Fira Code', 'Source Code Pro', 'IBM Plex Mono', 'Hack',
  'DejaVu Sans Mono', 'Liberation Mono', 'Courier New', 'Lucida Console', 'MS Gothic',
];

/** The monospace families Linux desktops commonly install, offered beside the candidates when present. */
export const linuxFontCandidates = [
  'Noto Sans Mono', 'Ubuntu Mono', 'Fira Mono', 'Roboto Mono', 'Inconsolata', 'Droid Sans Mono', 'Terminus',
  'Nimbus Mono PS', 'FreeMono',
];

export const fontProbeText = 'mmmmmmmmmmlliiiiiiWWWW@#0Oo';

export const fontSizes = [9, 10, 11, 12, 13, 14, 16, 18, 20, 22, 24];

export interface Swatch {
  value: string | null;
  label: string;
}

export const textColors: Swatch[] = [
  { value: null, label: 'Scheme default' },
  { value: '#E6E6E6', label: 'Light grey' },
  { value: '#FFFFFF', label: 'White' },
  { value: '#1A1A1A', label: 'Near black' },
  { value: '#B6E3A7', label: 'Green' },
  { value: '#FFD79A', label: 'Amber' },
  { value: '#A7C7E7', label: 'Blue' },
];

export const backgroundColors: Swatch[] = [
  { value: null, label: 'Scheme default' },
  { value: '#000000', label: 'Black' },
  { value: '#0B1622', label: 'Midnight blue' },
  { value: '#12180F', label: 'Dark olive' },
  { value: '#1E1015', label: 'Dark plum' },
  { value: '#2A1206', label: 'Dark brown' },
  { value: '#FFFFFF', label: 'White' },
  { value: '#FDF6E3', label: 'Parchment' },
];

export const tabMarkerColors: Swatch[] = [
  { value: null, label: 'None' },
  { value: '#C4271E', label: 'Red — production' },
  { value: '#B37400', label: 'Amber — staging' },
  { value: '#2F9E5C', label: 'Green' },
  { value: '#2D6CB5', label: 'Blue' },
  { value: '#8A56C0', label: 'Purple' },
  { value: '#6B6B6B', label: 'Slate' },
];

export type ColourKey = 'foreground_color' | 'background_color' | 'cursor_color' | 'tab_color';

/** The popup's colour rows: label, setting key, swatches and the custom input's colour when none is set. */
export const colourRows: { label: string; key: ColourKey; options: Swatch[]; fallback: string }[] = [
  { label: 'Text', key: 'foreground_color', options: textColors, fallback: '#E6E6E6' },
  { label: 'Background', key: 'background_color', options: backgroundColors, fallback: '#000000' },
  { label: 'Cursor', key: 'cursor_color', options: textColors, fallback: '#FF6700' },
  { label: 'Tab marker', key: 'tab_color', options: tabMarkerColors, fallback: '#C4271E' },
];

/** The look member an optimistic colour change touches. */
export function lookPatch(key: string): keyof Look {
  if (key === 'foreground_color') return 'foregroundColor';
  if (key === 'background_color') return 'backgroundColor';
  if (key === 'cursor_color') return 'cursorColor';
  return 'tabColor';
}

/** What "Reset appearance" clears, in this order. */
export const appearanceKeys = ['font_family', 'font_size', 'foreground_color', 'background_color', 'cursor_color', 'tab_color'];
