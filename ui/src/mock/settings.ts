import type {
  Look, Origin, Scope, SettingSpec, SettingsApi, SettingsSchema, SettingsView, SettingValue,
} from '../clients/types';
import { ACCENT_KEYS, InventoryMock, type AccentKey } from './inventory';
import { isObject, readEntry, writeEntry } from './storage';

type Layer = Record<string, SettingValue>;
type LayerMap = Record<string, Layer>;

/** The settings a browser can offer: a small part of the desktop schema, with its defaults. */
const SCHEMA: [spec: Omit<SettingSpec, 'planned'>, fallback: SettingValue][] = [
  [{ key: 'font_size', category: 'Window/Appearance', label: 'Font size', help: 'In points.', kind: 'f32', choices: [] }, 12],
  [{ key: 'cursor_style', category: 'Window/Appearance', label: 'Cursor appearance', help: '', kind: 'text', choices: ['block', 'underline', 'bar'] }, 'block'],
  [{ key: 'cursor_blink', category: 'Window/Appearance', label: 'Cursor blinks', help: '', kind: 'bool', choices: [] }, true],
  [{ key: 'scrollback_lines', category: 'Terminal', label: 'Lines of scrollback', help: 'Costs memory per open tab.', kind: 'u32', choices: [] }, 10000],
  [{ key: 'term_type', category: 'Terminal', label: 'Terminal-type string', help: '', kind: 'text', choices: [] }, 'xterm-256color'],
  [{ key: 'keepalive_secs', category: 'Connection', label: 'Seconds between keepalives', help: '0 disables.', kind: 'u64', choices: [] }, 30],
];

/** Every look field with the value it takes when no layer sets it; each reads the snake_case key of its name. */
export const LOOK_DEFAULTS: Look = {
  theme: 'Qarn Dark',
  fontFamily: 'Cascadia Mono',
  fontSize: 12,
  lineHeight: 1.2,
  ligatures: false,
  backgroundOpacity: 1,
  tabColor: null,
  foregroundColor: null,
  backgroundColor: null,
  cursorColor: null,
  cursorStyle: 'block',
  cursorBlink: true,
  scrollbackLines: 10000,
  scrollOnOutput: false,
  scrollOnKeypress: true,
  scrollbarVisible: true,
  copyOnSelect: true,
  pasteOnRightClick: true,
  confirmMultilinePaste: true,
  wordCharacters: '-A-Za-z0-9_.@~',
  rectSelectModifier: 'alt',
  bellMode: 'visual',
  bellTaskbarFlash: true,
  disableRemoteTitle: false,
  altSendsEscape: true,
  backspaceIsDelete: true,
  disableBracketedPaste: false,
  disableAltScreen: false,
  warnOnClose: true,
  autoWrap: true,
  applicationCursorKeys: false,
  applicationKeypad: false,
  implicitCrInLf: false,
  implicitLfInCr: false,
  disableMouseReporting: false,
  disableRemoteResize: false,
  localEcho: false,
  localLineEditing: false,
  answerback: 'Vorlantique',
  bellOverloadOff: true,
  windowTitle: null,
  closeOnExit: 'clean',
  initialCols: 80,
  initialRows: 24,
  resizeAction: 'reflow',
  eraseToScrollback: true,
  ctrlAltIsAltgr: false,
  functionKeyMode: 'xterm',
  autoReconnect: false,
  reconnectAttempts: 3,
};

const isAccentKey = (key: string): key is AccentKey => (ACCENT_KEYS as readonly string[]).includes(key);

const settingsKey = (field: string) => field.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);

/** Settings layers kept in the browser's storage: global, then one per group, host or shell. */
export class SettingsMock implements SettingsApi {
  readonly KEY = 'vrlq.settings.v1';
  private cached?: SettingsSchema;

  /** The name of a scope's layer: "global", or the kind and id joined by a colon. */
  id(scope: Scope): string {
    return scope.kind === 'global' ? 'global' : `${scope.kind}:${scope.id}`;
  }

  layers(): LayerMap {
    return readEntry(this.KEY, () => ({}), isObject);
  }

  save(map: LayerMap): void {
    writeEntry(this.KEY, map);
  }

  async schema(): Promise<SettingsSchema> {
    this.cached ??= {
      settings: SCHEMA.map(([spec]) => ({ ...spec, planned: false })),
      defaults: Object.fromEntries(SCHEMA.map(([spec, fallback]) => [spec.key, fallback])),
    };
    return this.cached;
  }

  /** Defaults, then the global layer, then the scope's own layer (a host's groups are not consulted). */
  async read(scope: Scope): Promise<SettingsView> {
    const { defaults } = await this.schema();
    const map = this.layers();
    const name = this.id(scope);
    const resolved: Record<string, SettingValue> = { ...defaults };
    const origins: Record<string, Origin> = Object.fromEntries(Object.keys(defaults).map((k) => [k, 'default']));
    const applied: [Layer | undefined, Origin][] = [[map.global, 'global']];
    if (scope.kind === 'group' || scope.kind === 'host') applied.push([map[name], scope.kind]);
    for (const [layer, origin] of applied) {
      for (const [key, value] of Object.entries(layer ?? {})) {
        resolved[key] = value;
        origins[key] = origin;
      }
    }
    const own = Object.keys(map[name] ?? {});
    if (scope.kind === 'group') {
      for (const [key, value] of Object.entries(new InventoryMock().ownAccent(scope.id) ?? {})) {
        if (value === null) continue;
        resolved[key] = value;
        origins[key] = 'group';
        own.push(key);
      }
    }
    return { resolved, origins, own: own.sort() };
  }

  async write(scope: Scope, key: string, value: SettingValue): Promise<void> {
    if (scope.kind === 'group' && isAccentKey(key) && new InventoryMock().setAccentKey(scope.id, key, value === null ? null : String(value))) {
      return;
    }
    const map = this.layers();
    const layer = (map[this.id(scope)] ??= {});
    if (value === null) delete layer[key];
    else layer[key] = value;
    this.save(map);
  }

  async resetAll(scope: Scope): Promise<number> {
    const map = this.layers();
    const name = this.id(scope);
    let count = Object.keys(map[name] ?? {}).length;
    delete map[name];
    this.save(map);
    if (scope.kind === 'group') {
      const inventory = new InventoryMock();
      for (const [key, value] of Object.entries(inventory.ownAccent(scope.id) ?? {})) {
        if (value === null) continue;
        inventory.setAccentKey(scope.id, key as AccentKey, null);
        count++;
      }
    }
    return count;
  }

  /** The global layer overlaid with the scope's own, each look field falling back to its default. */
  async appearance(scope: Scope): Promise<Look> {
    const map = this.layers();
    const merged: Layer = { ...map.global, ...map[this.id(scope)] };
    const look: Record<string, unknown> = {};
    for (const [field, fallback] of Object.entries(LOOK_DEFAULTS)) look[field] = merged[settingsKey(field)] ?? fallback;
    return look as unknown as Look;
  }
}
