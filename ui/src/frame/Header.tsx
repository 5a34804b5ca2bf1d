import { useState } from 'react';
import { languages, type LanguageId, type Prefs } from '../i18n';

/** The maker's site, shown and linked in the brand line; the window opens it in the system browser. */
export const MAKER_SITE = 'https://quarnsby.com';

export interface HeaderProps {
  prefs: Prefs;
  onPrefs: (change: Partial<Prefs>) => void;
  /** The quick-connect text as typed; the header empties the box afterwards. */
  onQuickConnect: (text: string) => void;
  onSettings: () => void;
}

/** Brand, quick connect, and the mode, language and settings tools. */
export function Header({ prefs, onPrefs, onQuickConnect, onSettings }: HeaderProps) {
  const [typed, setTyped] = useState('');
  return (
    <header>
      <div className="tex" />
      <img className="lockup" src="/assets/logo-animated.svg" alt="Quarnsby" />
      <div className="rule" />
      <div className="brandtext">
        <div className="name">Vorlantique</div>
        <div className="sub">
          Quarnsby | {/* A link to another origin: the window hands it to the system browser. */}
          <a href={MAKER_SITE} target="_blank" rel="noopener noreferrer">
            {MAKER_SITE.replace(/^https:\/\//, '')}
          </a>
        </div>
      </div>
      <form
        className="qc"
        onSubmit={(e) => {
          e.preventDefault();
          if (!typed.trim()) return;
          onQuickConnect(typed);
          setTyped('');
        }}
      >
        <span className="chev">›</span>
        <input
          name="t"
          placeholder="user@host:port"
          aria-label="Quick connect"
          autoComplete="off"
          spellCheck={false}
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
        />
      </form>
      <div className="tools">
        <button
          type="button"
          className="iconbtn"
          title="Toggle light and dark"
          aria-label="Toggle light and dark"
          onClick={() => onPrefs({ mode: prefs.mode === 'dark' ? 'light' : 'dark' })}
        >
          ◐
        </button>
        <select
          className="langpick"
          title="Interface language"
          aria-label="Interface language"
          value={prefs.lang}
          onChange={(e) => onPrefs({ lang: e.target.value as LanguageId })}
        >
          {languages.map((l) => (
            <option key={l.id} value={l.id}>
              {l.label}
            </option>
          ))}
        </select>
        <button type="button" className="iconbtn" title="Settings" aria-label="Settings" onClick={onSettings}>
          ⚙
        </button>
      </div>
    </header>
  );
}
