import { useEffect, useState } from 'react';
import { ErpClient } from '../clients/erp';
import type { BenchInfo, WorkerStatus } from '../clients/types';
import { failureText } from '../widgets/failure';
import { erpActions, tailLine, typeable } from './erpLogic';
import { CloseRow } from '../widgets/parts';

interface ErpPanelProps {
  sessionId: string | null;
  onSend: (text: string) => void;
  onClose: () => void;
}

/** The bench behind the active SSH session; its buttons type complete lines into that terminal. */
export function ErpPanel({ sessionId, onSend, onClose }: ErpPanelProps) {
  const [bench, setBench] = useState<BenchInfo | null | undefined>(undefined);
  const [site, setSite] = useState('');
  const [workers, setWorkers] = useState<WorkerStatus[] | null>(null);
  const [logs, setLogs] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const scan = async () => {
    if (!sessionId) return;
    setBusy(true);
    setError(null);
    try {
      const reply = await ErpClient.bench(sessionId);
      const found = reply && typeable(reply.path) ? { ...reply, sites: reply.sites.filter(typeable) } : null;
      setBench(found);
      if (found) {
        setSite(found.sites[0] ?? '');
        setLogs((await ErpClient.logs(sessionId, found.path)).filter(typeable));
      }
    } catch (e) {
      setError(failureText(e));
      setBench(null);
    }
    setBusy(false);
  };
  useEffect(() => {
    void scan();
  }, [sessionId]);

  const checkWorkers = async () => {
    if (!sessionId) return;
    setBusy(true);
    try {
      setWorkers(await ErpClient.workers(sessionId));
    } catch (e) {
      setError(failureText(e));
    }
    setBusy(false);
  };
  const run = async (action: (typeof erpActions)[number]) => {
    if (!bench) return;
    try {
      onSend(await ErpClient.command(bench.path, action.site ? site : null, action.id));
      onClose();
    } catch (e) {
      setError(failureText(e));
    }
  };

  return (
    <div className="scrim" onMouseDown={onClose}>
      <div className="settings snips" role="dialog" aria-modal="true" aria-label="ERPNext" onMouseDown={(e) => e.stopPropagation()}>
        <div className="panel triggers">
          <div className="panelhead">
            <h2>ERPNext</h2>
            <button type="button" disabled={busy || !sessionId} onClick={() => void scan()}>
              {busy ? 'Looking…' : 'Rescan'}
            </button>
          </div>
          {!sessionId && (
            <p className="empty">
              This needs a connected SSH session. Open one and try again — it runs on a second channel of that connection, so there is
              no extra login.
            </p>
          )}
          {error && <p className="failure">{error}</p>}
          {sessionId && bench === null && (
            <p className="empty">
              No bench found. Looked for <code>sites/apps.txt</code> under <code>~/frappe-bench</code>, <code>~/bench</code> and{' '}
              <code>/home/frappe/frappe-bench</code>. A directory is recognised by that file rather than by its name, so an empty folder
              called <code>frappe-bench</code> is correctly not a bench.
            </p>
          )}
          {bench && (
            <>
              <p className="note">
                <code>{bench.path}</code>
                {bench.frappe && ` · frappe ${bench.frappe}`}
                {bench.erpnext && ` · erpnext ${bench.erpnext}`}
              </p>
              {bench.sites.length > 0 ? (
                <label className="inline">
                  Site
                  <select value={site} onChange={(e) => setSite(e.target.value)}>
                    {bench.sites.map((s) => (
                      <option key={s}>{s}</option>
                    ))}
                  </select>
                </label>
              ) : (
                <p className="note">No sites yet. Bench-wide commands still work; the ones that need a site are disabled rather than being offered and then failing.</p>
              )}
              <h3>Commands</h3>
              <div className="palette">
                {erpActions.map((a) => (
                  <button key={a.id} type="button" title={a.hint} disabled={a.site && site === ''} onClick={() => void run(a)}>
                    {a.label}
                    {a.site && <span className="dim"> · site</span>}
                  </button>
                ))}
              </div>
              <h3>
                Workers{' '}
                <button type="button" className="linkish" onClick={() => void checkWorkers()}>
                  check
                </button>
              </h3>
              {workers === null ? (
                <p className="note">
                  Not checked yet. Read from <code>supervisorctl status</code>, which is what actually knows — <code>bench doctor</code>{' '}
                  answers a narrower question.
                </p>
              ) : workers.length === 0 ? (
                <p className="note">
                  Supervisor did not answer. It may not be installed, or may need <code>sudo</code> without a password.
                </p>
              ) : (
                <ul className="workers">
                  {workers.map((w) => (
                    <li key={w.name}>
                      <span className={w.state === 'RUNNING' ? 'dot up' : 'dot down'} />
                      <b>{w.name}</b>
                      <span className="state">{w.state}</span>
                      <span className="dim">{w.detail}</span>
                    </li>
                  ))}
                </ul>
              )}
              <h3>Logs</h3>
              {logs.length === 0 ? (
                <p className="note">No log files found under {bench.path}/logs.</p>
              ) : (
                <div className="palette">
                  {logs.map((l) => (
                    <button
                      key={l}
                      type="button"
                      title={`tail -f ${l}`}
                      onClick={() => {
                        onSend(tailLine(bench.path, l));
                        onClose();
                      }}
                    >
                      {l.replace(/^logs\//, '')}
                    </button>
                  ))}
                </div>
              )}
            </>
          )}
        </div>
        <CloseRow onClose={onClose} />
      </div>
    </div>
  );
}
