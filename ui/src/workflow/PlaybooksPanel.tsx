import { useEffect, useState } from 'react';
import { inventoryClient } from '../backend';
import type { HostRow, Playbook, PlaybookDraft } from '../clients/types';
import { failureText } from '../widgets/failure';
import { focusOnMount } from '../widgets/focusOnMount';
import { CloseRow, NameField, PanelHead, SaveCancel } from '../widgets/parts';
import { playbookCommands, targetCount } from './snippetLogic';

export const emptyPlaybook: PlaybookDraft = { name: '', commands: '', targets: '', confirm: true };

interface PendingRun {
  book: Playbook;
  hosts: HostRow[];
  missing: string[];
}

/** Saved playbooks; Run resolves the host labels and asks before opening anything. */
export function PlaybooksPanel({ onRun, onClose }: { onRun: (hosts: HostRow[], commands: string[], name: string) => void; onClose: () => void }) {
  const [books, setBooks] = useState<Playbook[]>([]);
  const [draft, setDraft] = useState<PlaybookDraft | null>(null);
  const [editId, setEditId] = useState<number | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [pending, setPending] = useState<PendingRun | null>(null);

  const fail = (e: unknown) => setFailure(failureText(e));
  const load = () => inventoryClient.playbooks().then(setBooks, fail);
  useEffect(() => {
    void load();
  }, []);

  const save = () => {
    if (!draft) return;
    inventoryClient.savePlaybook(editId, draft).then(() => {
      setDraft(null);
      setFailure(null);
      void load();
    }, fail);
  };
  const set = (patch: Partial<PlaybookDraft>) => setDraft((d) => (d ? { ...d, ...patch } : d));
  const run = (book: Playbook) => inventoryClient.playbookTargets(book.targets).then((t) => setPending({ book, ...t }), fail);

  return (
    <div className="scrim" onMouseDown={onClose}>
      <div className="settings snips" role="dialog" aria-modal="true" aria-label="Playbooks" onMouseDown={(e) => e.stopPropagation()}>
        <div className="panel triggers">
          <PanelHead title="Playbooks" newLabel="New playbook" onNew={() => { setEditId(null); setDraft({ ...emptyPlaybook }); }} />
          <p className="note">
            One command per line, one host label per line. Running opens a tab for each host and types the commands into it. Lines
            starting with <code>#</code> are ignored, so a command you have stopped using can stay where you can see it.
          </p>
          {failure && <p className="failure">{failure}</p>}
          {draft && (
            <div className="trigedit">
              <NameField value={draft.name} onChange={(name) => set({ name })} />
              <label>
                Commands
                <textarea className="snipedit" rows={5} placeholder={'sudo apt update\nsudo apt upgrade -y'} value={draft.commands} onChange={(e) => set({ commands: e.target.value })} />
              </label>
              <label>
                Hosts
                <textarea rows={4} placeholder={'web-1\nweb-2\ndb-1'} value={draft.targets} onChange={(e) => set({ targets: e.target.value })} />
              </label>
              <label className="inline">
                <input type="checkbox" checked={draft.confirm} onChange={(e) => set({ confirm: e.target.checked })} />
                Ask before running
              </label>
              <SaveCancel onSave={save} onCancel={() => setDraft(null)} />
            </div>
          )}
          {books.length === 0 && !draft && (
            <p className="empty">
              Nothing saved yet. A playbook is a list of commands and a list of machines — the thing people usually keep in a text file
              and apply by hand.
            </p>
          )}
          <ul className="triglist">
            {books.map((b) => (
              <li key={b.id}>
                <div className="trigtop">
                  <b className="toggle">{b.name}</b>
                  <span className="trigwhat">{targetCount(b.targets)} hosts</span>
                  <button type="button" className="primary" onClick={() => void run(b)}>
                    Run
                  </button>
                  <button
                    type="button"
                    onClick={() => {
                      setEditId(b.id);
                      setDraft({ name: b.name, commands: b.commands, targets: b.targets, confirm: b.confirm });
                    }}
                  >
                    Edit
                  </button>
                  <button type="button" onClick={() => inventoryClient.deletePlaybook(b.id).then(load, () => {})}>
                    Delete
                  </button>
                </div>
                <div className="trigpat">{b.commands}</div>
              </li>
            ))}
          </ul>
        </div>
        <CloseRow onClose={onClose} />
      </div>
      {pending && (
        <RunConfirm
          pending={pending}
          onCancel={() => setPending(null)}
          onRun={() => {
            setPending(null);
            onRun(pending.hosts, playbookCommands(pending.book.commands), pending.book.name);
            onClose();
          }}
        />
      )}
    </div>
  );
}

function RunConfirm({ pending: { book, hosts, missing }, onCancel, onRun }: { pending: PendingRun; onCancel: () => void; onRun: () => void }) {
  const n = hosts.length;
  // A press on this backdrop also reaches the panel's backdrop, which closes the panel.
  return (
    <div className="scrim" onMouseDown={onCancel}>
      <div className="dlg wide" role="dialog" aria-modal="true" aria-label={`Run “${book.name}”?`} onMouseDown={(e) => e.stopPropagation()}>
        <h2>Run “{book.name}”?</h2>
        <p>
          This will open a session on <b>{n}</b> host{n === 1 ? '' : 's'} and type <b>{playbookCommands(book.commands).length}</b>{' '}
          command(s) into each.
        </p>
        <div className="targets">
          {hosts.map((h) => (
            <div key={h.id}>
              {h.label} <span className="dim">{`${h.username}@${h.hostname}:${h.port}`}</span>
            </div>
          ))}
        </div>
        {missing.length > 0 && (
          <p className="failure">
            Not in the tree, and will be skipped: <b>{missing.join(', ')}</b>. A playbook that quietly ran on four of its five machines is
            worse than one that did not run at all, so this is said before rather than after.
          </p>
        )}
        <div className="acts">
          <button ref={focusOnMount} type="button" className="primary" disabled={n === 0} onClick={onRun}>
            Run on {n}
          </button>
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
