import type { GroupRow, HostTreeData } from '../clients/types';

export interface Choice<V extends string = string> {
  value: V;
  label: string;
}

/** Authentication choices of the host dialog, each with the note shown under it. */
export const authMethods: (Choice & { note: string })[] = [
  { value: 'password', label: 'Password', note: 'Asked on connect, remembered for the session only.' },
  {
    value: 'key',
    label: 'Private key file',
    note: 'OpenSSH or PuTTY .ppk — the format is detected from the file, not its name.',
  },
  { value: 'agent', label: 'Agent (ssh-agent)', note: 'Offers every key the running agent holds, in its order.' },
  {
    value: 'keyboard-interactive',
    label: 'Keyboard-interactive',
    note: 'The server asks the questions — used for one-time codes and 2FA.',
  },
];

export const protocols: Choice[] = [
  { value: 'ssh', label: 'SSH' },
  { value: 'telnet', label: 'Telnet' },
  { value: 'raw', label: 'Raw' },
  { value: 'serial', label: 'Serial' },
  { value: 'local', label: 'Local shell' },
];

export const defaultPorts: Record<string, number> = { ssh: 22, telnet: 23, raw: 23, serial: 1, local: 1 };

/** Protocols whose hosts have no port to show. */
export const portlessProtocols = new Set(['serial', 'local']);

/** Accent choices of the group dialog; the first (no colour) inherits. */
export const groupAccents: { value: string | null; label: string }[] = [
  { value: null, label: 'Inherit from parent' },
  { value: '#C4271E', label: 'Red — production' },
  { value: '#B37400', label: 'Amber — staging' },
  { value: '#2F9E5C', label: 'Green' },
  { value: '#2D6CB5', label: 'Blue' },
  { value: '#6B6B6B', label: 'Slate' },
];

/** The tree before the first load and after a failed one. */
export const emptyTree: HostTreeData = { groups: [], hosts: [], warning: null };

export const PORT_ERROR = 'Port must be a whole number between 1 and 65535.';

/** The port a user typed, or null when it is not a whole number from 1 to 65535. */
export function parsePort(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const port = Number(trimmed);
  return port >= 1 && port <= 65535 ? port : null;
}

/** The port field after a protocol change: a default port follows the protocol, a typed one stays. */
export function portAfterSwitch(portText: string, from: string, to: string): string {
  return portText === String(defaultPorts[from]) ? String(defaultPorts[to]) : portText;
}

/** A group and every group below it, found by passes over all groups until a pass adds nothing. */
export function groupAndDescendants(groups: GroupRow[], id: number): Set<number> {
  const out = new Set([id]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const g of groups) {
      if (g.parent_id !== null && out.has(g.parent_id) && !out.has(g.id)) {
        out.add(g.id);
        grew = true;
      }
    }
  }
  return out;
}

