import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { settingsClient } from '../backend';
import type { Look, Scope, SettingValue } from '../clients/types';
import { failureText } from '../widgets/failure';
import { useEscape } from '../widgets/useEscape';
import { installedFonts } from './fonts';
import { appearanceKeys, colourRows, fontSizes, lookPatch, type Swatch } from './lists';
import './settings.css';

/** A custom colour is saved this long after the last pick, so dragging through the picker saves once. */
export const CUSTOM_COLOUR_DELAY_MS = 220;
/** The popup stays this far inside the window's right and bottom edges. */
const EDGE = 8;

export interface AppearancePopupProps {
  scope: Scope;
  title: string;
  at: { x: number; y: number };
  onApplied: () => void;
  onClose: () => void;
}

interface SwatchRowProps {
  label: string;
  options: Swatch[];
  current: string | null;
  disabled: boolean;
  fallback: string;
  onPick: (value: string | null) => void;
  onCustom: (value: string) => void;
}

const sameColour = (a: string | null, b: string | null) => (a ?? '').toLowerCase() === (b ?? '').toLowerCase();

export function SwatchRow({ label, options, current, disabled, fallback, onPick, onCustom }: SwatchRowProps) {
  return (
    <div className="poprow">
      <span className="lbl">{label}</span>
      {options.map((o) => {
        const on = sameColour(o.value, current);
        return (
          <button
            type="button"
            key={o.label}
            className={`sw${o.value === null ? ' none' : ''}${on ? ' on' : ''}`}
            style={o.value === null ? undefined : { background: o.value }}
            title={o.label}
            aria-label={`${label}: ${o.label}`}
            aria-pressed={on}
            disabled={disabled}
            onClick={() => onPick(o.value)}
          >
            {o.value === null ? '—' : ''}
          </button>
        );
      })}
      <input
        type="color"
        className="sw"
        title={`Custom ${label.toLowerCase()} colour`}
        value={(current ?? fallback).toLowerCase()}
        onChange={(e) => onCustom(e.target.value)}
      />
    </div>
  );
}

/** A tab's font, size and colours in a few clicks, saved against the tab's own settings layer. */
export function AppearancePopup({ scope, title, at, onApplied, onClose }: AppearancePopupProps) {
  const [look, setLook] = useState<Look | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [pos, setPos] = useState(at);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const panel = useEscape(onClose);

  const scopeKey = JSON.stringify(scope);
  const fetchLook = useCallback(() => settingsClient.appearance(JSON.parse(scopeKey) as Scope), [scopeKey]);

  useEffect(() => {
    let live = true;
    fetchLook().then(
      (l) => live && setLook(l),
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, [fetchLook]);

  // Closing cancels a custom colour that has not been saved yet.
  useEffect(() => () => clearTimeout(timer.current), []);

  useLayoutEffect(() => {
    const box = panel.current;
    if (!box) return;
    setPos({
      x: Math.min(at.x, Math.max(EDGE, window.innerWidth - box.offsetWidth - EDGE)),
      y: Math.min(at.y, Math.max(EDGE, window.innerHeight - box.offsetHeight - EDGE)),
    });
  }, [at.x, at.y, look]);

  /** Runs writes, then fetches the look again and reports the change; a failure stops and shows. */
  const save = async (writes: [string, SettingValue][]) => {
    setBusy(true);
    try {
      for (const [key, value] of writes) await settingsClient.write(JSON.parse(scopeKey) as Scope, key, value);
      setLook(await fetchLook());
      setError(null);
      onApplied();
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const custom = (key: string, colour: string) => {
    if (look) setLook({ ...look, [lookPatch(key)]: colour });
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void save([[key, colour]]), CUSTOM_COLOUR_DELAY_MS);
  };

  const fonts = installedFonts();
  const size = look?.fontSize ?? 12;
  const sizes = fontSizes.includes(Math.round(size)) ? fontSizes : [size, ...fontSizes];
  return (
    <>
      <div className="popcatch" onClick={onClose} onContextMenu={(e) => e.preventDefault()} />
      <div ref={panel} className="popup" role="dialog" aria-label={`Colours for ${title}`} style={{ left: pos.x, top: pos.y }}>
        <div className="poptitle">{title}</div>
        {error !== null && <div className="warn">{error}</div>}
        <div className="poprow">
          <span className="lbl">Font</span>
          <select
            aria-label="Font"
            disabled={busy}
            value={look?.fontFamily ?? ''}
            onChange={(e) => void save([['font_family', e.target.value]])}
          >
            {look && !fonts.includes(look.fontFamily) && <option value={look.fontFamily}>{`${look.fontFamily} (not installed)`}</option>}
            {fonts.map((f) => (
              <option key={f} value={f}>
                {f}
              </option>
            ))}
          </select>
        </div>
        <div className="poprow">
          <span className="lbl">Size</span>
          <select aria-label="Size" disabled={busy} value={String(size)} onChange={(e) => void save([['font_size', Number(e.target.value)]])}>
            {sizes.map((s) => (
              <option key={s} value={String(s)}>
                {s}
              </option>
            ))}
          </select>
          <span>points</span>
        </div>
        <hr />
        {colourRows.map((row) => (
          <SwatchRow
            key={row.key}
            label={row.label}
            options={row.options}
            current={look ? (look[lookPatch(row.key)] as string | null) : null}
            disabled={busy}
            fallback={row.fallback}
            onPick={(value) => void save([[row.key, value]])}
            onCustom={(value) => custom(row.key, value)}
          />
        ))}
        <button type="button" className="linkbtn" disabled={busy} onClick={() => void save(appearanceKeys.map((k) => [k, null]))}>
          Reset appearance
        </button>
        <div className="popnote">Saved against {title.toLowerCase()} and applied to every future session.</div>
      </div>
    </>
  );
}
