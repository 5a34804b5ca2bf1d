import { useEffect, useState } from 'react';
import { inventoryClient } from '../backend';
import type { Trigger, TriggerDraft } from '../clients/types';
import { failureText } from '../widgets/failure';
import { NameField, PanelHead, SaveCancel } from '../widgets/parts';
import { actionText, emptyTrigger, patternError, triggerActions } from './triggerLogic';

/** The stored trigger rules with an editor; `onChanged` follows every change that took. */
export function TriggersPanel({ onChanged }: { onChanged: () => void }) {
  const [rules, setRules] = useState<Trigger[]>([]);
  const [draft, setDraft] = useState<TriggerDraft | null>(null);
  const [editId, setEditId] = useState<number | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  const load = () => inventoryClient.triggers().then(setRules, (e) => setFailure(failureText(e)));
  useEffect(() => {
    void load();
  }, []);

  const changed = () => load().then(onChanged);
  const close = () => {
    setDraft(null);
    setEditId(null);
  };
  const save = async () => {
    if (!draft) return;
    try {
      await inventoryClient.saveTrigger(editId, draft);
    } catch (e) {
      setFailure(failureText(e));
      return;
    }
    close();
    setFailure(null);
    await changed();
  };
  const set = (patch: Partial<TriggerDraft>) => setDraft((d) => (d ? { ...d, ...patch } : d));
  const badPattern = draft ? patternError(draft.pattern) : null;

  return (
    <div className="panel triggers">
      <PanelHead title="Triggers" newLabel="New trigger" onNew={() => { setEditId(null); setDraft({ ...emptyTrigger }); }} />
      <p className="note">
        Patterns are matched one whole line at a time, after colour is stripped — so <code>ERROR</code> matches a line
        the server painted red. Changes take effect on the next session a tab opens.
      </p>
      {failure && <p className="failure">{failure}</p>}
      {draft && (
        <div className="trigedit">
          <NameField value={draft.name} onChange={(name) => set({ name })} />
          <label>
            Pattern
            <input
              className={badPattern ? 'bad' : undefined}
              placeholder="ERROR|FATAL"
              value={draft.pattern}
              onChange={(e) => set({ pattern: e.target.value })}
            />
          </label>
          {badPattern && <p className="failure">{badPattern}</p>}
          <label>
            When it matches
            <select value={draft.action} onChange={(e) => set({ action: e.target.value })}>
              {triggerActions.map((a) => (
                <option key={a.value} value={a.value}>
                  {a.text}
                </option>
              ))}
            </select>
          </label>
          {draft.action === 'send' && (
            <>
              <label>
                Text to type
                <input placeholder={'yes\n'} value={draft.body} onChange={(e) => set({ body: e.target.value })} />
              </label>
              <p className="warn">
                This types into the session because the far end printed something. <code>$1</code>–<code>$9</code> become
                capture groups. Anything that can write to that host's output can make this fire, so keep the pattern specific
                and never put a password here — use the vault.
              </p>
            </>
          )}
          {draft.action === 'highlight' && (
            <label>
              Colour
              <input type="color" value={draft.body || '#FF6700'} onChange={(e) => set({ body: e.target.value })} />
            </label>
          )}
          <label>
            Only on this host
            <input placeholder="every session" value={draft.scope} onChange={(e) => set({ scope: e.target.value })} />
          </label>
          <SaveCancel disabled={badPattern !== null} onSave={() => void save()} onCancel={close} />
        </div>
      )}
      {rules.length === 0 && !draft && (
        <p className="empty">
          Nothing watched yet. A trigger notices something in the output and reacts — ring when a build finishes, colour every{' '}
          <code>FATAL</code>, or answer a prompt that always wants the same reply.
        </p>
      )}
      <ul className="triglist">
        {rules.map((r) => (
          <li key={r.id} className={r.enabled ? undefined : 'off'}>
            <div className="trigtop">
              <label className="toggle">
                <input
                  type="checkbox"
                  checked={r.enabled}
                  onChange={() => inventoryClient.enableTrigger(r.id, !r.enabled).then(changed, () => {})}
                />
                <b>{r.name}</b>
              </label>
              <span className="trigwhat">{actionText(r.action)}</span>
              <button
                type="button"
                onClick={() => {
                  setEditId(r.id);
                  setDraft({ name: r.name, pattern: r.pattern, action: r.action, body: r.body, enabled: r.enabled, scope: r.scope });
                }}
              >
                Edit
              </button>
              <button type="button" onClick={() => inventoryClient.deleteTrigger(r.id).then(changed, () => {})}>
                Delete
              </button>
            </div>
            <code className="trigpat">{r.pattern}</code>
            {r.action === 'send' && <div className="trigsend">types: {r.body}</div>}
            {r.scope !== '' && <div className="trigscope">only on {r.scope}</div>}
          </li>
        ))}
      </ul>
    </div>
  );
}
