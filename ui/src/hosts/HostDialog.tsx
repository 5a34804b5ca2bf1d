import { useEffect, useState } from 'react';
import { browserMode, inventoryClient } from '../backend';
import type { GroupRow, HostAuth, HostDraft, HostRow } from '../clients/types';
import { failureText } from '../widgets/failure';
import { FormDialog, GroupField } from '../widgets/FormDialog';
import { authMethods, PORT_ERROR, parsePort, portAfterSwitch, portlessProtocols, protocols } from './lists';
import { focusOnMount } from '../widgets/focusOnMount';

export interface HostDialogProps {
  host: HostRow | null;
  groups: GroupRow[];
  defaultGroup: number | null;
  onSave: (draft: HostDraft) => Promise<unknown>;
  onCancel: () => void;
}

/** When `host_auth` cannot answer, the host is taken to inherit password authentication. */
const FALLBACK_AUTH: HostAuth = { method: 'password', keyFile: null, inherited: true };

function addressField(protocol: string): [label: string, placeholder: string] {
  if (protocol === 'serial') return ['Serial port', '/dev/ttyUSB0'];
  if (protocol === 'local') return ['Shell', 'bash'];
  return ['Hostname or address', '10.0.4.21'];
}

/** The form that adds a host or edits one, with its authentication when editing. */
export function HostDialog({ host, groups, defaultGroup, onSave, onCancel }: HostDialogProps) {
  const [name, setName] = useState(host?.label ?? '');
  const [address, setAddress] = useState(host?.hostname ?? '');
  const [port, setPort] = useState(String(host?.port ?? 22));
  const [protocol, setProtocol] = useState(host?.protocol ?? 'ssh');
  const [username, setUsername] = useState(host?.username ?? '');
  const [group, setGroup] = useState<number | null>(host ? host.group_id : defaultGroup);
  const [auth, setAuth] = useState<HostAuth | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const hostId = host?.id;
  useEffect(() => {
    if (hostId === undefined) return;
    let live = true;
    inventoryClient.hostAuth(hostId).then(
      (a) => live && setAuth(a),
      () => live && setAuth(FALLBACK_AUTH),
    );
    return () => {
      live = false;
    };
  }, [hostId]);

  const changeAuth = (change: Partial<HostAuth>) => setAuth((a) => ({ ...(a ?? FALLBACK_AUTH), inherited: false, ...change }));

  const switchProtocol = (next: string) => {
    setPort((p) => portAfterSwitch(p, protocol, next));
    setProtocol(next);
  };

  const browse = async () => {
    try {
      const path = await inventoryClient.pickKeyFile();
      if (path !== null) changeAuth({ keyFile: path });
    } catch (e) {
      setError(failureText(e));
    }
  };

  const submit = async () => {
    const hostname = address.trim();
    if (hostname === '') return setError('A hostname or address is required.');
    const portNumber = parsePort(port);
    if (portNumber === null) return setError(PORT_ERROR);
    setSaving(true);
    setError(null);
    try {
      if (host && auth) {
        const keyFile = auth.keyFile === null || auth.keyFile === '' ? null : auth.keyFile;
        await inventoryClient.setHostAuth(host.id, auth.inherited ? null : auth.method, auth.inherited ? null : keyFile);
      }
      await onSave({
        group_id: group,
        label: name.trim() || hostname,
        hostname,
        port: portNumber,
        protocol,
        username: username.trim(),
      });
    } catch (err) {
      setError(failureText(err));
      setSaving(false);
    }
  };

  const [addressLabel, addressPlaceholder] = addressField(protocol);
  const method = authMethods.find((m) => m.value === auth?.method);
  const title = host ? 'Edit host' : 'New host';
  return (
    <FormDialog title={title} submitLabel={host ? 'Save' : 'Add host'} saving={saving} error={error} onSubmit={submit} onCancel={onCancel}>
      <div className="field">
        <label htmlFor="hd-name">Name</label>
        <input
          id="hd-name"
          className="pw"
          ref={focusOnMount}
          placeholder="Shown in the tree — defaults to the address"
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </div>
      <div className="row">
        <div className="field grow">
          <label htmlFor="hd-address">{addressLabel}</label>
          <input
            id="hd-address"
            className="pw mono"
            placeholder={addressPlaceholder}
            value={address}
            onChange={(e) => setAddress(e.target.value)}
          />
        </div>
        {!portlessProtocols.has(protocol) && (
          <div className="field narrow">
            <label htmlFor="hd-port">Port</label>
            <input id="hd-port" className="pw mono" inputMode="numeric" value={port} onChange={(e) => setPort(e.target.value)} />
          </div>
        )}
      </div>
      <div className="row">
        <div className="field grow">
          <label htmlFor="hd-user">Username</label>
          <input id="hd-user" className="pw mono" placeholder="root" value={username} onChange={(e) => setUsername(e.target.value)} />
        </div>
        <div className="field grow">
          <label htmlFor="hd-protocol">Protocol</label>
          <select id="hd-protocol" className="pw" value={protocol} onChange={(e) => switchProtocol(e.target.value)}>
            {protocols.map((p) => (
              <option key={p.value} value={p.value}>
                {p.label}
              </option>
            ))}
          </select>
        </div>
      </div>
      <GroupField id="hd-group" label="Group" none="Ungrouped" groups={groups} value={group} onChange={setGroup} />
      {host && auth && (
        <div className="field">
          <label htmlFor="hd-auth">
            Authentication{auth.inherited && <span className="badge">inherited</span>}
          </label>
          <select id="hd-auth" className="pw" value={auth.method ?? ''} onChange={(e) => changeAuth({ method: e.target.value })}>
            {method === undefined && <option value={auth.method ?? ''}>{auth.method ?? ''}</option>}
            {authMethods.map((m) => (
              <option key={m.value} value={m.value}>
                {m.label}
              </option>
            ))}
          </select>
          {auth.method === 'key' && (
            <>
              <label htmlFor="hd-key">Key file</label>
              <div className="row">
                <input
                  id="hd-key"
                  className="pw mono grow"
                  placeholder="No key chosen"
                  value={auth.keyFile ?? ''}
                  onChange={(e) => changeAuth({ keyFile: e.target.value })}
                />
                <button
                  type="button"
                  className="browse"
                  disabled={browserMode}
                  title={browserMode ? 'Not available in the browser' : 'Browse for a key file'}
                  onClick={browse}
                >
                  Browse…
                </button>
              </div>
            </>
          )}
          <p className="note">
            {method?.note}
            {!auth.inherited && (
              <>
                {' '}
                <button type="button" className="linkbtn" onClick={() => setAuth({ ...auth, inherited: true })}>
                  Reset to inherited
                </button>
              </>
            )}
          </p>
        </div>
      )}
      <p className="note">Other settings are inherited from the group and edited in the settings tree, so saving here never touches them.</p>
      {protocol === 'serial' && (
        <p className="note">
          Line settings — speed, data bits, parity, flow control — live in the settings tree under Connection/Serial, so a group of
          switches can share one baud rate.
        </p>
      )}
    </FormDialog>
  );
}
