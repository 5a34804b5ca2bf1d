import { useEffect, useRef, useState } from 'react';
import { snippetsClient } from '../backend';
import type { Snippet, SnippetVariable } from '../clients/types';
import { failureText } from '../widgets/failure';
import { useEscape } from '../widgets/useEscape';
import { braced, countText, filterSnippets, usedBy } from './snippetLogic';
import { focusOnMount } from '../widgets/focusOnMount';

const NOTICE_MS = 4000;

/** Saved snippets and variables; Send types the filled command into the active session. */
export function SnippetsPanel({ canRun, onRun, onClose }: { canRun: boolean; onRun: (text: string) => void; onClose: () => void }) {
  const [tab, setTab] = useState<'snippets' | 'variables'>('snippets');
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  const [variables, setVariables] = useState<SnippetVariable[]>([]);
  const [search, setSearch] = useState('');
  const [selected, setSelected] = useState(0);
  const [editing, setEditing] = useState<Snippet | 'new' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNoticeText] = useState<string | null>(null);
  const [replaced, setReplaced] = useState<Record<number, string>>({});
  const noticeTimer = useRef<ReturnType<typeof setTimeout>>();
  const escapeRef = useEscape(onClose);

  const showNotice = (text: string) => {
    clearTimeout(noticeTimer.current);
    setNoticeText(text);
    noticeTimer.current = setTimeout(() => setNoticeText(null), NOTICE_MS);
  };
  useEffect(() => () => clearTimeout(noticeTimer.current), []);

  const fail = (e: unknown) => setError(failureText(e));
  const load = () =>
    Promise.all([snippetsClient.list(), snippetsClient.variables()]).then(([s, v]) => {
      setSnippets(s);
      setVariables(v);
      setError(null);
    }, fail);
  useEffect(() => {
    void load();
  }, []);

  const rows = filterSnippets(snippets, search);
  const forget = (id: number) =>
    setReplaced((r) => {
      const { [id]: _, ...rest } = r;
      return rest;
    });

  const replace = async (s: Snippet) => {
    try {
      const text = await snippetsClient.applyVariables(s.body);
      if (text === s.body) showNotice(`Nothing to replace in ${s.name} — no variable matched.`);
      else setReplaced((r) => ({ ...r, [s.id]: text }));
    } catch (e) {
      fail(e);
    }
  };
  const updateAndSave = async (s: Snippet) => {
    try {
      await snippetsClient.update(s.id, { name: s.name, body: replaced[s.id], description: s.description });
      forget(s.id);
      await load();
      showNotice(`${s.name} saved with the replaced values.`);
    } catch (e) {
      fail(e);
    }
  };
  const send = async (s: Snippet) => {
    if (!canRun) return;
    try {
      const text = replaced[s.id] ?? (await snippetsClient.applyVariables(s.body));
      const missing = await snippetsClient.placeholders(text);
      if (missing.length > 0) {
        showNotice(`${s.name} still needs ${braced(missing)} — set them under Variables.`);
        return;
      }
      onRun(text);
      onClose();
    } catch (e) {
      fail(e);
    }
  };
  const afterChange = (p: Promise<unknown>) => p.then(load, () => {});

  const onSearchKey = (e: React.KeyboardEvent) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setSelected((i) => Math.min(i + 1, rows.length - 1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected((i) => Math.max(i - 1, 0));
    } else if (e.key === 'Enter' && rows[selected]) {
      // The key is the panel's: the terminal that takes the keyboard back once the snippet is
      // sent must not receive the rest of it.
      e.preventDefault();
      void send(rows[selected]);
    }
  };

  return (
    <div ref={escapeRef} className="scrim" onMouseDown={onClose}>
      <div className="settings snips" role="dialog" aria-modal="true" aria-label="Snippets" onMouseDown={(e) => e.stopPropagation()}>
        <div className="sethead">
          <div>
            <h2>Snippets</h2>
            <div className="scope">{canRun ? 'Enter sends to the active session' : 'No session open — nothing to send to'}</div>
          </div>
          {tab === 'snippets' && (
            <input
              ref={focusOnMount}
              className="pw search"
              placeholder="Search snippets…"
              aria-label="Search snippets"
              value={search}
              onChange={(e) => {
                setSearch(e.target.value);
                setSelected(0);
              }}
              onKeyDown={onSearchKey}
            />
          )}
          <button type="button" className="rowbtn" aria-label="Close snippets" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="queuebar">
          <button type="button" className={tab === 'snippets' ? 'splitbtn on' : 'splitbtn'} onClick={() => setTab('snippets')}>
            Saved snippets{snippets.length > 0 && ` · ${snippets.length}`}
          </button>
          <button type="button" className={tab === 'variables' ? 'splitbtn on' : 'splitbtn'} onClick={() => setTab('variables')}>
            Variables{variables.length > 0 && ` · ${variables.length}`}
          </button>
          <span className="grow">
            {tab === 'snippets' ? (
              <button type="button" className="splitbtn" onClick={() => setEditing('new')}>
                + New snippet
              </button>
            ) : (
              <>
                Type <code>{'{site_name}'}</code> or just <code>site_name</code>
              </>
            )}
          </span>
        </div>
        {error && <p className="warn setwarn">{error}</p>}
        {notice && <p className="setnote">{notice}</p>}
        {tab === 'snippets' ? (
          <div className="sniplist">
            {snippets.length === 0 && <p className="empty">No snippets yet. Add the commands you retype most.</p>}
            {snippets.length > 0 && rows.length === 0 && <p className="empty">Nothing matches “{search}”.</p>}
            {rows.map((s, i) => {
              const shown = replaced[s.id];
              return (
                <div
                  key={s.id}
                  className={i === selected ? 'sniprow on' : 'sniprow'}
                  onMouseEnter={() => setSelected(i)}
                  onDoubleClick={() => void send(s)}
                >
                  <div className="grow">
                    <div className="snipname">
                      {s.name}
                      {shown !== undefined && <span className="badge"> replaced · unsaved</span>}
                    </div>
                    <div className={shown !== undefined ? 'snipbody replaced' : 'snipbody'}>{shown ?? s.body}</div>
                    {shown !== undefined && <div className="snipbody was">was: {s.body}</div>}
                    {s.description !== '' && <div className="snipdesc">{s.description}</div>}
                  </div>
                  <div className="snipacts">
                    <button type="button" className="splitbtn" title="Substitute the saved variable values into this command" onClick={() => void replace(s)}>
                      Replace
                    </button>
                    <button type="button" className="splitbtn" title="Go back to the saved command" disabled={shown === undefined} onClick={() => forget(s.id)}>
                      Reset
                    </button>
                    <button type="button" className="splitbtn" title="Save the replaced command over the original" disabled={shown === undefined} onClick={() => void updateAndSave(s)}>
                      Update &amp; save
                    </button>
                    <button type="button" className="splitbtn primary" title={canRun ? 'Send to the active session' : 'No session open'} disabled={!canRun} onClick={() => void send(s)}>
                      Send
                    </button>
                    <button type="button" className="rowbtn" title="Move up" onClick={() => void afterChange(snippetsClient.move(s.id, -1))}>
                      ↑
                    </button>
                    <button type="button" className="rowbtn" title="Move down" onClick={() => void afterChange(snippetsClient.move(s.id, 1))}>
                      ↓
                    </button>
                    <button type="button" className="rowbtn" title="Edit" onClick={() => setEditing(s)}>
                      ✎
                    </button>
                    <button type="button" className="rowbtn" title="Delete" onClick={() => void afterChange(snippetsClient.remove(s.id))}>
                      ×
                    </button>
                  </div>
                </div>
              );
            })}
          </div>
        ) : (
          <VariablesTable vars={variables} onChanged={() => void load()} onError={setError} usedBy={(n) => usedBy(snippets, n)} />
        )}
        <div className="filefoot">
          <span>
            Replacing changes only what is on screen. Nothing is written until <b>Update &amp; save</b>.
          </span>
        </div>
      </div>
      {editing && (
        <SnippetEditor
          snippet={editing === 'new' ? null : editing}
          onCancel={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void load();
          }}
        />
      )}
    </div>
  );
}

interface VariablesTableProps {
  vars: SnippetVariable[];
  onChanged: () => void;
  onError: (text: string) => void;
  usedBy: (name: string) => number;
}

export function VariablesTable({ vars, onChanged, onError, usedBy: count }: VariablesTableProps) {
  const [name, setName] = useState('');
  const [value, setValue] = useState('');
  const fail = (e: unknown) => onError(failureText(e));
  const add = () => {
    if (name.trim() === '') return;
    snippetsClient.setVariable(name, value).then(() => {
      setName('');
      setValue('');
      onChanged();
    }, fail);
  };
  const addOnEnter = (e: React.KeyboardEvent) => e.key === 'Enter' && add();
  return (
    <div className="vartable">
      <div className="varhead">
        <span>Variable</span>
        <span>Value</span>
        <span>Used by</span>
        <span />
      </div>
      {vars.map((v) => {
        const n = count(v.name);
        return (
          <div className="varrow" key={v.name}>
            <span className="varname">{`{${v.name}}`}</span>
            <input
              className="pw mono"
              aria-label={`Value for ${v.name}`}
              defaultValue={v.value}
              onBlur={(e) => e.target.value !== v.value && snippetsClient.setVariable(v.name, e.target.value).then(onChanged, fail)}
              onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()}
            />
            <span className={n === 0 ? 'varused none' : 'varused'}>{countText(n, 'snippet')}</span>
            <button type="button" className="rowbtn" title="Delete this variable" onClick={() => snippetsClient.deleteVariable(v.name).then(onChanged, fail)}>
              ×
            </button>
          </div>
        );
      })}
      <div className="varrow adding">
        <input className="pw mono" placeholder="{site_name}" aria-label="New variable name" value={name} onChange={(e) => setName(e.target.value)} onKeyDown={addOnEnter} />
        <input className="pw mono" placeholder="erp.example.com" aria-label="New variable value" value={value} onChange={(e) => setValue(e.target.value)} onKeyDown={addOnEnter} />
        <span />
        <button type="button" className="splitbtn primary" disabled={name.trim() === ''} onClick={add}>
          Add
        </button>
      </div>
      {vars.length === 0 && (
        <p className="empty">
          No variables yet. A snippet reading <code>bench --site </code>
          <code>{'{site_name}'}</code> will use whatever <code>site_name</code> is set to here.
        </p>
      )}
    </div>
  );
}

export function SnippetEditor({ snippet, onCancel, onSaved }: { snippet: Snippet | null; onCancel: () => void; onSaved: () => void }) {
  const [name, setName] = useState(snippet?.name ?? '');
  const [body, setBody] = useState(snippet?.body ?? '');
  const [description, setDescription] = useState(snippet?.description ?? '');
  const [names, setNames] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);

  useEffect(() => {
    // An answer overtaken by a newer change is dropped.
    const ask = ++latest.current;
    snippetsClient.placeholders(body).then(
      (n) => ask === latest.current && setNames(n),
      () => ask === latest.current && setNames([]),
    );
  }, [body]);

  const escapeRef = useEscape(onCancel);

  const save = async () => {
    const draft = { name, body, description };
    try {
      if (snippet) await snippetsClient.update(snippet.id, draft);
      else await snippetsClient.add(draft);
      onSaved();
    } catch (e) {
      setError(failureText(e));
    }
  };

  return (
    <div ref={escapeRef} className="scrim" onMouseDown={(e) => { e.stopPropagation(); onCancel(); }}>
      <div className="dlg wide" role="dialog" aria-modal="true" aria-label={snippet ? 'Edit snippet' : 'New snippet'} onMouseDown={(e) => e.stopPropagation()}>
        <h2>{snippet ? 'Edit snippet' : 'New snippet'}</h2>
        <div className="field">
          <label htmlFor="snip-name">Name</label>
          <input id="snip-name" className="pw" ref={focusOnMount} value={name} onChange={(e) => setName(e.target.value)} />
        </div>
        <div className="field">
          <label htmlFor="snip-body">Command</label>
          <textarea id="snip-body" className="pw mono snipedit" rows={5} value={body} onChange={(e) => setBody(e.target.value)} />
        </div>
        <div className="field">
          <label htmlFor="snip-note">Note</label>
          <input
            id="snip-note"
            className="pw"
            placeholder="What it does, for when the name is not enough"
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
        </div>
        {names.length > 0 ? (
          <p className="note">
            Uses: <b>{braced(names)}</b> — give them values under Variables, or be asked when it runs.
          </p>
        ) : (
          <p className="note">
            Wrap a value in braces — <code>{'{site_name}'}</code> — to fill it from Variables. Shell syntax like <code>{'${HOME}'}</code> is left
            alone.
          </p>
        )}
        {error && <p className="warn">{error}</p>}
        <div className="acts">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={name.trim() === '' || body === ''} onClick={() => void save()}>
            Save
          </button>
        </div>
      </div>
    </div>
  );
}
