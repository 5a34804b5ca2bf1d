import { useCallback, useEffect, useState } from 'react';
import { browserMode, vaultClient } from '../backend';
import { languages, translate, type LanguageId } from '../i18n';
import { usePrefs } from './usePrefs';
import { Sidebar } from '../frame/Sidebar';
import { HostTree } from '../hosts/HostTree';
import { SettingsDialog } from '../settings/SettingsDialog';
import type { Scope } from '../clients/types';

const noPanel = () => {};

/** The window's frame: header with the interface tools, an empty stage and the status bar. */
export function AppRoot() {
  const [prefs, changePrefs] = usePrefs();
  const [vaultUnlocked, setVaultUnlocked] = useState(false);
  const [settings, setSettings] = useState<{ scope: Scope; label: string } | null>(null);

  const readVault = useCallback(() => {
    vaultClient.status().then(
      (s) => setVaultUnlocked(s.unlocked),
      () => setVaultUnlocked(false),
    );
  }, []);
  useEffect(readVault, [readVault]);

  return (
    <div className="app">
      <header>
        <div className="tex" />
        <img className="lockup" src="/assets/logo-animated.svg" alt="Quarnsby" />
        <div className="rule" />
        <div className="brandtext">
          <div className="name">Vorlantique</div>
          <div className="sub">Quarnsby</div>
        </div>
        <div className="tools">
          <button
            type="button"
            className="iconbtn"
            title="Toggle light and dark"
            aria-label="Toggle light and dark"
            onClick={() => changePrefs({ mode: prefs.mode === 'dark' ? 'light' : 'dark' })}
          >
            ◐
          </button>
          <select
            className="langpick"
            title="Interface language"
            aria-label="Interface language"
            value={prefs.lang}
            onChange={(e) => changePrefs({ lang: e.target.value as LanguageId })}
          >
            {languages.map((l) => (
              <option key={l.id} value={l.id}>
                {l.label}
              </option>
            ))}
          </select>
        </div>
      </header>
      <div className="body">
        <Sidebar
          onKeys={noPanel}
          onSnippets={noPanel}
          onPortForwarding={() => setSettings({ scope: { kind: 'global' }, label: 'Global defaults · tunnels' })}
          onSftp={noPanel}
          onTriggers={noPanel}
          onPlaybooks={noPanel}
          onBench={noPanel}
        >
          <HostTree onOpen={noPanel} onSettings={(scope, label) => setSettings({ scope, label })} />
        </Sidebar>
        <main>
          <div className="tabs" />
          <div className="stage" data-busy="false">
            <div className="mark">
              <img src={prefs.mode === 'dark' ? '/assets/emblem-dark.svg' : '/assets/emblem-gray.svg'} alt="" />
            </div>
            <div className="empty">
              <p>
                Double-click a host, or type <code>user@host</code> above.
              </p>
              {browserMode && (
                <p className="hint">
                  No backend attached — running the mock session. Try <code>bench</code>, <code>colors</code>,{' '}
                  <code>help</code>.
                </p>
              )}
            </div>
          </div>
        </main>
      </div>
      <footer>
        <span className="status">{translate('No session')}</span>
        <span className="r">
          <span>0 sessions</span>
          {/* Reads the vault's state again; the vault dialog takes this button over once it exists. */}
          <button
            type="button"
            className="vaultbtn"
            title={vaultUnlocked ? 'Vault unlocked — click to manage' : 'Vault locked — click to unlock'}
            onClick={readVault}
          >
            {translate(vaultUnlocked ? 'Vault unlocked' : 'Vault locked')}
          </button>
          <span>v0.1.0</span>
        </span>
      </footer>
      {settings && <SettingsDialog scope={settings.scope} scopeLabel={settings.label} onClose={() => setSettings(null)} />}
    </div>
  );
}
