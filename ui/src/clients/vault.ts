import { call } from '../bridge';
import type { VaultApi, VaultEntry, VaultStatus } from './types';

export class VaultClient implements VaultApi {
  status = () => call<VaultStatus>('vault_status');
  create = (master: string) => call<void>('vault_create', { master });
  unlock = (master: string) => call<void>('vault_unlock', { master });
  lock = () => call<void>('vault_lock');
  list = () => call<VaultEntry[]>('vault_list');
  forget = (secretRef: string) => call<boolean>('vault_forget', { secretRef });
  rekey = (oldMaster: string, newMaster: string) => call<number>('vault_rekey', { old: oldMaster, new: newMaster });
}
