// The page reaches the back end only through these six clients. Inside the program they call the
// desktop bridge; in an ordinary browser each is replaced by a substitute with the same operations
// that keeps its data in the browser's storage.
import { FilesClient } from './clients/files';
import { InventoryClient } from './clients/inventory';
import { SessionClient } from './clients/session';
import { SettingsClient } from './clients/settings';
import { SnippetsClient } from './clients/snippets';
import type { FilesApi, InventoryApi, SessionApi, SettingsApi, SnippetsApi, VaultApi } from './clients/types';
import { VaultClient } from './clients/vault';
import { hasBackend } from './env';
import { FilesMock, VaultMock } from './mock/desktop-only';
import { InventoryMock } from './mock/inventory';
import { SessionMock } from './mock/session';
import { SettingsMock } from './mock/settings';
import { SnippetsMock } from './mock/snippets';

export { browserMode, hasBackend } from './env';
export { ErpClient } from './clients/erp';

export const sessionClient: SessionApi = hasBackend ? new SessionClient() : new SessionMock();
export const inventoryClient: InventoryApi = hasBackend ? new InventoryClient() : new InventoryMock();
export const settingsClient: SettingsApi = hasBackend ? new SettingsClient() : new SettingsMock();
export const filesClient: FilesApi = hasBackend ? new FilesClient() : new FilesMock();
export const vaultClient: VaultApi = hasBackend ? new VaultClient() : new VaultMock();
export const snippetsClient: SnippetsApi = hasBackend ? new SnippetsClient() : new SnippetsMock();
