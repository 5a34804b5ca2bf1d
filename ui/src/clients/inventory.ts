import { bridge, call } from '../bridge';
import type {
  GeneratedKey, HostAuth, HostDraft, HostTreeData, ImportReport, InventoryApi, KeyRequest, LocalShell,
  Playbook, PlaybookDraft, PlaybookTargets, Trigger, TriggerDraft,
} from './types';

export const KEY_FILE_DIALOG = {
  title: 'Choose a private key',
  multiple: false,
  directory: false,
  filters: [
    { name: 'Private keys', extensions: ['ppk', 'pem', 'key'] },
    { name: 'All files', extensions: ['*'] },
  ],
};

/** Host tree, imports, host authentication, playbooks, triggers, keys and the application commands. */
export class InventoryClient implements InventoryApi {
  load = () => call<HostTreeData>('tree_load');
  addHost = (draft: HostDraft) => call<number>('host_add', { draft });
  updateHost = (id: number, draft: HostDraft) => call<void>('host_update', { id, draft });
  deleteHost = (id: number) => call<void>('host_delete', { id });
  addGroup = (parentId: number | null, name: string) => call<number>('group_add', { parentId, name });
  updateGroup = (id: number, parentId: number | null, name: string) =>
    call<void>('group_update', { id, parentId, name });
  deleteGroup = (id: number) => call<void>('group_delete', { id });
  setGroupAccent = (id: number, tabColor: string | null, statusFlag: string | null) =>
    call<void>('group_set_accent', { id, tabColor, statusFlag });
  importSshConfig = (groupName?: string | null) =>
    call<ImportReport>('ssh_config_import', { groupName: groupName ?? null });
  importPutty = (groupName?: string | null) => call<ImportReport>('putty_import', { groupName: groupName ?? null });
  hostAuth = (id: number) => call<HostAuth>('host_auth', { id });
  setHostAuth = (id: number, method: string | null, keyFile: string | null) =>
    call<void>('host_set_auth', { id, method, keyFile });
  localShells = () => call<LocalShell[]>('local_shells');
  isElevated = () => call<boolean>('is_elevated');
  flashTaskbar = () => call<void>('flash_taskbar');
  restartElevated = () => call<void>('restart_elevated');
  generateKey = (r: KeyRequest) =>
    call<GeneratedKey>('key_generate', {
      keyType: r.keyType, bits: r.bits, comment: r.comment, passphrase: r.passphrase, path: r.path,
    });
  defaultKeyDir = () => call<string>('default_key_dir');
  playbooks = () => call<Playbook[]>('playbooks_list');
  savePlaybook = (id: number | null, draft: PlaybookDraft) => call<number>('playbook_save', { id, draft });
  deletePlaybook = (id: number) => call<void>('playbook_delete', { id });
  playbookTargets = (targets: string) => call<PlaybookTargets>('playbook_targets', { targets });
  triggers = () => call<Trigger[]>('triggers_list');
  saveTrigger = (id: number | null, draft: TriggerDraft) => call<number>('trigger_save', { id, draft });
  enableTrigger = (id: number, enabled: boolean) => call<void>('trigger_enable', { id, enabled });
  deleteTrigger = (id: number) => call<void>('trigger_delete', { id });

  async pickKeyFile(): Promise<string | null> {
    const dialog = await bridge.dialog();
    const chosen = await dialog.open(KEY_FILE_DIALOG);
    return Array.isArray(chosen) ? (chosen[0] ?? null) : chosen;
  }
}
