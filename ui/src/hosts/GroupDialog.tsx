import { useEffect, useMemo, useState } from 'react';
import { settingsClient } from '../backend';
import type { GroupRow, SettingsView } from '../clients/types';
import { failureText } from '../widgets/failure';
import { FormDialog, GroupField } from '../widgets/FormDialog';
import { groupAccents, groupAndDescendants } from './lists';
import { focusOnMount } from '../widgets/focusOnMount';

/** The accent and banner of a group's own settings layer; null where the group inherits. */
export interface GroupLook {
  tabColor: string | null;
  statusFlag: string | null;
}

export interface GroupDialogProps {
  group: GroupRow | null;
  groups: GroupRow[];
  /** `look` is null when the user left the accent and banner as they were. */
  onSave: (name: string, parentId: number | null, look: GroupLook | null) => Promise<unknown>;
  onCancel: () => void;
}

const textOrNull = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
const accentLabel = (colour: string) => groupAccents.find((a) => a.value === colour)?.label ?? colour;

/**
 * The form that adds or edits a group. The accent and banner start from the group's own layer, not
 * from the values the tree shows (which include inherited ones), so saving a group never turns an
 * inherited colour into one of its own; what the group would inherit shows as a placeholder.
 */
export function GroupDialog({ group, groups, onSave, onCancel }: GroupDialogProps) {
  const [name, setName] = useState(group?.name ?? '');
  const [parent, setParent] = useState<number | null>(group?.parent_id ?? null);
  /** The own layer's accent and banner as loaded; null until they arrive. */
  const [own, setOwn] = useState<GroupLook | null>(group ? null : { tabColor: null, statusFlag: null });
  const [accent, setAccent] = useState<string | null>(null);
  const [banner, setBanner] = useState('');
  const [globalView, setGlobalView] = useState<SettingsView | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const groupId = group?.id;
  useEffect(() => {
    let live = true;
    settingsClient.read({ kind: 'global' }).then(
      (v) => live && setGlobalView(v),
      () => {},
    );
    if (groupId !== undefined) {
      settingsClient.read({ kind: 'group', id: groupId }).then(
        (v) => {
          if (!live) return;
          const seed = {
            tabColor: v.own.includes('tab_color') ? textOrNull(v.resolved.tab_color) : null,
            statusFlag: v.own.includes('status_flag') ? textOrNull(v.resolved.status_flag) : null,
          };
          setOwn(seed);
          setAccent(seed.tabColor);
          setBanner(seed.statusFlag ?? '');
        },
        (e) => live && setError(failureText(e)),
      );
    }
    return () => {
      live = false;
    };
  }, [groupId]);

  const excluded = useMemo(() => (group ? groupAndDescendants(groups, group.id) : new Set<number>()), [group, groups]);

  // What the group would show without values of its own: its parent's, or the global layer's at the top.
  const parentRow = groups.find((g) => g.id === parent);
  const inherited: GroupLook = parentRow
    ? { tabColor: parentRow.tab_color, statusFlag: parentRow.status_flag }
    : { tabColor: textOrNull(globalView?.resolved.tab_color), statusFlag: textOrNull(globalView?.resolved.status_flag) };

  const submit = async () => {
    const trimmed = name.trim();
    if (trimmed === '') return setError('A group needs a name.');
    const look = { tabColor: accent, statusFlag: textOrNull(banner.trim()) };
    const changed = own !== null && (look.tabColor !== own.tabColor || look.statusFlag !== own.statusFlag);
    setSaving(true);
    setError(null);
    try {
      await onSave(trimmed, parent, changed ? look : null);
    } catch (err) {
      setError(failureText(err));
      setSaving(false);
    }
  };

  const custom = accent !== null && !groupAccents.some((a) => a.value === accent);
  const title = group ? 'Edit group' : 'New group';
  return (
    <FormDialog title={title} submitLabel={group ? 'Save' : 'Add group'} saving={saving} error={error} onSubmit={submit} onCancel={onCancel}>
      <div className="field">
        <label htmlFor="gd-name">Name</label>
        <input id="gd-name" className="pw" ref={focusOnMount} placeholder="Production" value={name} onChange={(e) => setName(e.target.value)} />
      </div>
      <GroupField
        id="gd-parent"
        label="Inside"
        none="Top level"
        groups={groups.filter((g) => !excluded.has(g.id))}
        value={parent}
        onChange={setParent}
      />
      <div className="row">
        <div className="field grow">
          <label htmlFor="gd-accent">Accent</label>
          <select
            id="gd-accent"
            className="pw"
            disabled={own === null}
            value={accent ?? ''}
            onChange={(e) => setAccent(e.target.value === '' ? null : e.target.value)}
          >
            {groupAccents.map((a) => (
              <option key={a.label} value={a.value ?? ''}>
                {a.value === null && inherited.tabColor !== null ? `${a.label} (${accentLabel(inherited.tabColor)})` : a.label}
              </option>
            ))}
            {custom && <option value={accent}>{accent}</option>}
          </select>
        </div>
        <div className="field grow">
          <label htmlFor="gd-banner">Status banner</label>
          <input
            id="gd-banner"
            className="pw"
            disabled={own === null}
            placeholder={inherited.statusFlag ?? 'PRODUCTION'}
            value={banner}
            onChange={(e) => setBanner(e.target.value)}
          />
        </div>
      </div>
      <div className="swatch">
        <span
          className="chip"
          style={{ background: accent ?? 'transparent', borderColor: accent ?? 'var(--line)' }}
        />
        {accent !== null ? 'Hosts in this group carry this stripe, and their tabs this marker.' : 'Hosts take whatever the parent group sets.'}
      </div>
      <p className="note">The accent and banner are inherited settings like any other — a child group can override them, and a host can override the child.</p>
    </FormDialog>
  );
}
