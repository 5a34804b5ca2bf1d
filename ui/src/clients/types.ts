// What the page exchanges with the back end. Records keep the back end's snake_case keys; command
// arguments are camelCase. Each client interface is implemented twice: by the bridge client and by
// the browser-mode substitute, so components never care which one they hold.

// ---- host tree, settings -------------------------------------------------------------------

export type Scope =
  | { kind: 'global' }
  | { kind: 'group'; id: number }
  | { kind: 'host'; id: number }
  | { kind: 'shell'; id: string };

export interface GroupRow {
  id: number;
  parent_id: number | null;
  name: string;
  tab_color: string | null;
  status_flag: string | null;
}

export interface HostRow {
  id: number;
  group_id: number | null;
  label: string;
  hostname: string;
  port: number;
  protocol: string;
  username: string;
}

export type HostDraft = Omit<HostRow, 'id'>;

export interface HostTreeData {
  groups: GroupRow[];
  hosts: HostRow[];
  warning: string | null;
}

export interface ImportReport {
  path: string;
  missing: boolean;
  added: number;
  skipped: number;
  /** Entries that could not become hosts, each with the reason. */
  left_out: { entry: string; reason: string }[];
}

export interface HostAuth {
  method: string | null;
  keyFile: string | null;
  inherited: boolean;
}

export interface LocalShell {
  id: string;
  label: string;
  elevated: boolean;
}

/** The kinds of setting value, as the back end names them in its schema. */
export type SettingKind = 'bool' | 'text' | 'optional_text' | 'u32' | 'u64' | 'f32';

export interface SettingSpec {
  key: string;
  category: string;
  label: string;
  help: string;
  kind: SettingKind;
  choices: string[];
  planned: boolean;
}

export type SettingValue = string | number | boolean | null;

export interface SettingsSchema {
  settings: SettingSpec[];
  defaults: Record<string, SettingValue>;
}

export type Origin = 'default' | 'global' | 'group' | 'host' | 'runtime';

export interface SettingsView {
  resolved: Record<string, SettingValue>;
  origins: Record<string, Origin>;
  own: string[];
}

/** The appearance of one terminal tab (its look). */
export interface Look {
  theme: string;
  fontFamily: string;
  fontSize: number;
  lineHeight: number;
  ligatures: boolean;
  backgroundOpacity: number;
  tabColor: string | null;
  foregroundColor: string | null;
  backgroundColor: string | null;
  cursorColor: string | null;
  cursorStyle: string;
  cursorBlink: boolean;
  scrollbackLines: number;
  scrollOnOutput: boolean;
  scrollOnKeypress: boolean;
  scrollbarVisible: boolean;
  copyOnSelect: boolean;
  pasteOnRightClick: boolean;
  confirmMultilinePaste: boolean;
  wordCharacters: string;
  rectSelectModifier: string;
  bellMode: string;
  bellTaskbarFlash: boolean;
  disableRemoteTitle: boolean;
  altSendsEscape: boolean;
  backspaceIsDelete: boolean;
  disableBracketedPaste: boolean;
  disableAltScreen: boolean;
  warnOnClose: boolean;
  autoWrap: boolean;
  applicationCursorKeys: boolean;
  applicationKeypad: boolean;
  implicitCrInLf: boolean;
  implicitLfInCr: boolean;
  disableMouseReporting: boolean;
  disableRemoteResize: boolean;
  localEcho: boolean;
  localLineEditing: boolean;
  answerback: string;
  bellOverloadOff: boolean;
  windowTitle: string | null;
  closeOnExit: string;
  initialCols: number;
  initialRows: number;
  resizeAction: string;
  eraseToScrollback: boolean;
  ctrlAltIsAltgr: boolean;
  functionKeyMode: string;
  autoReconnect: boolean;
  reconnectAttempts: number;
}

// ---- snippets, playbooks, triggers, keys -----------------------------------------------------

export interface SnippetDraft {
  name: string;
  body: string;
  description: string;
}

export interface Snippet extends SnippetDraft {
  id: number;
  position: number;
}

export interface SnippetVariable {
  name: string;
  value: string;
}

export interface PlaybookDraft {
  name: string;
  commands: string;
  targets: string;
  confirm: boolean;
}

export interface Playbook extends PlaybookDraft {
  id: number;
  position: number;
}

export interface PlaybookTargets {
  hosts: HostRow[];
  missing: string[];
}

export interface TriggerDraft {
  name: string;
  pattern: string;
  action: string;
  body: string;
  enabled: boolean;
  scope: string;
}

export interface Trigger extends TriggerDraft {
  id: number;
  position: number;
}

export interface KeyRequest {
  keyType: string;
  bits: number;
  comment: string;
  passphrase: string | null;
  path: string;
}

export interface GeneratedKey {
  algorithm: string;
  fingerprint: string;
  publicLine: string;
  privatePath: string;
  publicPath: string;
}

// ---- sessions --------------------------------------------------------------------------------

export interface OpenSpec {
  host: string;
  port: number;
  username: string;
  cols: number;
  rows: number;
  auth?: string;
  keyPath?: string;
  hostId?: number;
  protocol?: string;
  rememberSecret?: boolean;
}

export type SessionState = 'connecting' | 'authenticating' | 'open' | 'closed' | 'closed_clean';

export type Question =
  | {
      kind: 'host_key';
      nonce: string;
      prompt: { host: string; port: number; algorithm: string; fingerprint_sha256: string; changed: boolean };
    }
  | { kind: 'password'; nonce: string; username: string; host: string }
  | { kind: 'passphrase'; nonce: string; key_path: string }
  | {
      kind: 'interactive';
      nonce: string;
      /** Who asks: the login, host and port this client connected to. */
      username: string;
      host: string;
      port: number;
      /** The server's own words. */
      prompt: { name: string; instructions: string; prompt: string; echo: boolean };
    };

export type PromptResponse =
  | { kind: 'accept_host_key'; store: boolean }
  | { kind: 'reject_host_key' }
  | { kind: 'text'; value: string; remember?: boolean }
  | { kind: 'cancel' };

export interface CryptoSummary {
  id: string;
  kex: string;
  cipher: string;
  mac: string;
  hostKey: string;
}

export type ByteSink = (bytes: Uint8Array) => void;

export interface SessionApi {
  /**
   * Opens a session; its id is answered once it is open. `onId` learns the id earlier, as soon as
   * the back end starts connecting, so that closing the tab meanwhile (close(id)) ends the attempt.
   */
  open(spec: OpenSpec, onBytes: ByteSink, onId?: (id: string) => void): Promise<string>;
  /**
   * Writes typed text as UTF-8; with `binary`, each character of `data` is one byte (U+0000 to
   * U+00FF), as the emulator hands out mouse reports that are no UTF-8.
   */
  write(id: string, data: string, binary?: boolean): Promise<void>;
  resize(id: string, cols: number, rows: number): Promise<void>;
  ack(id: string, bytes: number): void;
  close(id: string): Promise<void>;
  respondToPrompt(nonce: string, response: PromptResponse): Promise<boolean>;
  onState(cb: (id: string, state: SessionState) => void): void;
  onNote(cb: (id: string, text: string) => void): void;
  onCrypto(cb: (id: string, payload: CryptoSummary) => void): void;
  onLatency(cb: (id: string, ms: number) => void): void;
  /** Everything a session sent before a Ctrl+C has been delivered; `flood`: it dropped what it held of that. */
  onInterrupted(cb: (id: string, flood: boolean) => void): void;
  onPrompt(cb: (question: Question) => void): void;
}

// ---- files -----------------------------------------------------------------------------------

export interface FileEntry {
  name: string;
  path: string;
  /** Also true for a symbolic link to a folder (then `isSymlink` is true as well). */
  isDir: boolean;
  isSymlink: boolean;
  size: number;
  modified: number | null;
  permissions: string | null;
}

export interface DirListing {
  path: string;
  parent: string | null;
  entries: FileEntry[];
}

export interface TransferProgress {
  id: string;
  transfer: string;
  done: number;
  total: number;
}

// ---- client interfaces -----------------------------------------------------------------------

export interface InventoryApi {
  load(): Promise<HostTreeData>;
  addHost(draft: HostDraft): Promise<number>;
  updateHost(id: number, draft: HostDraft): Promise<void>;
  deleteHost(id: number): Promise<void>;
  addGroup(parentId: number | null, name: string): Promise<number>;
  updateGroup(id: number, parentId: number | null, name: string): Promise<void>;
  deleteGroup(id: number): Promise<void>;
  setGroupAccent(id: number, tabColor: string | null, statusFlag: string | null): Promise<void>;
  importSshConfig(groupName?: string | null): Promise<ImportReport>;
  importPutty(groupName?: string | null): Promise<ImportReport>;
  hostAuth(id: number): Promise<HostAuth>;
  setHostAuth(id: number, method: string | null, keyFile: string | null): Promise<void>;
  localShells(): Promise<LocalShell[]>;
  isElevated(): Promise<boolean>;
  flashTaskbar(): Promise<void>;
  restartElevated(): Promise<void>;
  generateKey(request: KeyRequest): Promise<GeneratedKey>;
  defaultKeyDir(): Promise<string>;
  pickKeyFile(): Promise<string | null>;
  playbooks(): Promise<Playbook[]>;
  savePlaybook(id: number | null, draft: PlaybookDraft): Promise<number>;
  deletePlaybook(id: number): Promise<void>;
  playbookTargets(targets: string): Promise<PlaybookTargets>;
  triggers(): Promise<Trigger[]>;
  saveTrigger(id: number | null, draft: TriggerDraft): Promise<number>;
  enableTrigger(id: number, enabled: boolean): Promise<void>;
  deleteTrigger(id: number): Promise<void>;
}

export interface SettingsApi {
  schema(): Promise<SettingsSchema>;
  read(scope: Scope): Promise<SettingsView>;
  write(scope: Scope, key: string, value: SettingValue): Promise<void>;
  resetAll(scope: Scope): Promise<number>;
  appearance(scope: Scope): Promise<Look>;
}

export interface FilesApi {
  home(id: string): Promise<string>;
  list(id: string, path: string): Promise<DirListing>;
  release(id: string): Promise<void>;
  mkdir(id: string, path: string): Promise<void>;
  remove(id: string, path: string, isDir: boolean): Promise<void>;
  rename(id: string, from: string, to: string): Promise<void>;
  download(id: string, remote: string, local: string, transfer: string): Promise<number>;
  upload(id: string, local: string, remote: string, transfer: string): Promise<number>;
  localList(path: string): Promise<DirListing>;
  localHome(): Promise<string>;
  onProgress(cb: (progress: TransferProgress) => void): () => void;
  onFileDrop(cb: (paths: string[], hovering: boolean) => void): () => void;
}

export interface VaultStatus {
  exists: boolean;
  unlocked: boolean;
}

export interface VaultEntry {
  secret_ref: string;
  updated_at: number;
}

export interface VaultApi {
  status(): Promise<VaultStatus>;
  create(master: string): Promise<void>;
  unlock(master: string): Promise<void>;
  lock(): Promise<void>;
  list(): Promise<VaultEntry[]>;
  forget(secretRef: string): Promise<boolean>;
  rekey(oldMaster: string, newMaster: string): Promise<number>;
}

export interface SnippetsApi {
  list(): Promise<Snippet[]>;
  add(draft: SnippetDraft): Promise<number>;
  update(id: number, draft: SnippetDraft): Promise<void>;
  remove(id: number): Promise<void>;
  move(id: number, delta: number): Promise<void>;
  placeholders(body: string): Promise<string[]>;
  fill(body: string, values: Record<string, string>): Promise<string>;
  variables(): Promise<SnippetVariable[]>;
  setVariable(name: string, value: string): Promise<string>;
  renameVariable(from: string, to: string): Promise<string>;
  deleteVariable(name: string): Promise<boolean>;
  applyVariables(body: string): Promise<string>;
}

export interface BenchInfo {
  path: string;
  sites: string[];
  frappe: string | null;
  erpnext: string | null;
}

export interface WorkerStatus {
  name: string;
  state: string;
  detail: string;
}
