import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { settingsClient } from '../backend';
import type { Scope, SettingsSchema, SettingsView } from '../clients/types';
import { failureText } from '../widgets/failure';
import { focusOnMount } from '../widgets/focusOnMount';
import { useEscape } from '../widgets/useEscape';
import { pickSettings, plural, topCategory } from './lists';
import { SettingRow } from './SettingRow';
import { ScopeWriter } from './writer';
import './settings.css';

export interface SettingsDialogProps {
  scope: Scope;
  scopeLabel: string;
  onClose: () => void;
}

/** Every setting of one layer, drawn from the back end's schema, with where each value comes from. */
export function SettingsDialog({ scope, scopeLabel, onClose }: SettingsDialogProps) {
  const [schema, setSchema] = useState<SettingsSchema | null>(null);
  const [view, setView] = useState<SettingsView | null>(null);
  const [version, setVersion] = useState(0);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const searchRef = useRef<HTMLInputElement>(null);

  const scopeKey = JSON.stringify(scope);
  /** The writer's change count that the view on show answers; older views never replace a draft. */
  const shownAt = useRef(0);
  const writer = useMemo(() => {
    const target = JSON.parse(scopeKey) as Scope;
    const w: ScopeWriter = new ScopeWriter(
      settingsClient,
      target,
      (v) => {
        shownAt.current = w.changeCount;
        setView(v);
        setVersion((n) => n + 1);
      },
      setError,
    );
    return w;
  }, [scopeKey]);
  const viewIsCurrent = useCallback(() => writer.changeCount === shownAt.current, [writer]);

  const load = useCallback(async () => {
    const seen = writer.changeCount;
    try {
      const [s, v] = await Promise.all([settingsClient.schema(), settingsClient.read(JSON.parse(scopeKey) as Scope)]);
      setSchema(s);
      // A read that began before a change the user made since would show that change undone.
      if (seen === writer.changeCount && writer.idle) {
        shownAt.current = seen;
        setView(v);
        setVersion((n) => n + 1);
      }
      setError(null);
    } catch (e) {
      setError(failureText(e));
    }
  }, [writer, scopeKey]);

  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => searchRef.current?.focus(), []);

  const closeConfirm = useCallback(() => setConfirm(false), []);
  // Escape closes the confirmation first, then the dialog.
  const escapeRef = useEscape(confirm ? closeConfirm : onClose);

  const categories = useMemo(() => [...new Set((schema?.settings ?? []).map((s) => topCategory(s.category)))], [schema]);
  const sections = useMemo(() => pickSettings(schema?.settings ?? [], search, category), [schema, search, category]);
  const needle = search.trim();
  const shown = sections.reduce((n, [, rows]) => n + rows.length, 0);
  const ownCount = view?.own.length ?? 0;

  const resetAll = async () => {
    setConfirm(false);
    try {
      await settingsClient.resetAll(JSON.parse(scopeKey) as Scope);
      await load();
    } catch (e) {
      setError(failureText(e));
    }
  };

  return (
    <div ref={escapeRef} className="scrim" onMouseDown={onClose}>
      <div className="settings" role="dialog" aria-modal="true" aria-label="Settings" onMouseDown={(e) => e.stopPropagation()}>
        <div className="sethead">
          <div>
            <h2>Settings</h2>
            <div className="scope">{scopeLabel}</div>
          </div>
          <input
            ref={searchRef}
            className="pw search"
            placeholder="Search all settings…"
            aria-label="Search settings"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <button type="button" className="iconbtn" aria-label="Close settings" title="Close" onClick={onClose}>
            ×
          </button>
        </div>
        {error !== null && <p className="warn setwarn">{error}</p>}
        <div className="setbody">
          <nav className="setcats">
            <button
              type="button"
              className={!needle && category === null ? 'on' : ''}
              onClick={() => {
                setCategory(null);
                setSearch('');
              }}
            >
              All settings
            </button>
            {categories.map((c) => (
              <button
                type="button"
                key={c}
                className={!needle && category === c ? 'on' : ''}
                onClick={() => {
                  setCategory(c);
                  setSearch('');
                }}
              >
                {c}
              </button>
            ))}
            <div className="setcount">
              {ownCount === 0 ? 'Nothing overridden here — every value is inherited.' : `${plural(ownCount, 'setting')} overridden here.`}
              {ownCount > 0 && (
                <div>
                  <button type="button" className="linkbtn" onClick={() => setConfirm(true)}>
                    Reset all to inherited
                  </button>
                </div>
              )}
            </div>
          </nav>
          <div className="setlist">
            {schema === null ? (
              error === null && <p className="setempty">Loading…</p>
            ) : (
              <>
                {needle && <p className="setmatches">{`${plural(shown, 'setting')} matching “${needle}”`}</p>}
                {sections.map(([title, rows]) => (
                  <section key={title}>
                    <h3>{title}</h3>
                    {rows.map((spec) => (
                      <SettingRow
                        key={spec.key}
                        spec={spec}
                        value={view?.resolved[spec.key]}
                        origin={view?.origins[spec.key] ?? 'default'}
                        own={view?.own.includes(spec.key) ?? false}
                        fallback={schema.defaults[spec.key]}
                        version={version}
                        viewIsCurrent={viewIsCurrent}
                        onWrite={(key, value) => writer.write(key, value)}
                      />
                    ))}
                  </section>
                ))}
                {shown === 0 && <p className="setempty">{`Nothing matches “${needle}”.`}</p>}
              </>
            )}
          </div>
        </div>
      </div>
      {confirm && (
        <div className="scrim" onMouseDown={(e) => (e.stopPropagation(), setConfirm(false))}>
          <div className="dlg" role="dialog" aria-modal="true" aria-label="Reset every setting here?" onMouseDown={(e) => e.stopPropagation()}>
            <h2>Reset every setting here?</h2>
            <p>
              All {plural(ownCount, 'override')} on <b>{scopeLabel}</b> will be cleared, and those settings will inherit again. Layers above
              and below are not touched.
            </p>
            <div className="acts">
              <button type="button" onClick={() => setConfirm(false)}>
                Cancel
              </button>
              <button ref={focusOnMount} type="button" className="danger" onClick={resetAll}>
                Reset {ownCount}
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
