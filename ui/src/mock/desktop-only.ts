import type { DirListing, FilesApi, VaultApi, VaultEntry, VaultStatus } from '../clients/types';
import { needsDesktop } from './storage';

const noTransfer = (): never => needsDesktop('file transfer');
const noVault = (): never => needsDesktop('the vault');

/** File transfer has no browser counterpart: every operation but the home lookup refuses. */
export class FilesMock implements FilesApi {
  async no(): Promise<never> {
    return noTransfer();
  }
  home = (): Promise<string> => this.no();
  list = (): Promise<DirListing> => this.no();
  release = async () => {};
  mkdir = (): Promise<void> => this.no();
  remove = (): Promise<void> => this.no();
  rename = (): Promise<void> => this.no();
  download = (): Promise<number> => this.no();
  upload = (): Promise<number> => this.no();
  localList = (): Promise<DirListing> => this.no();
  localHome = async () => '';
  onProgress = () => () => {};
  onFileDrop = () => () => {};
}

/** No vault in the browser: it never exists and cannot be created. */
export class VaultMock implements VaultApi {
  status = async (): Promise<VaultStatus> => ({ exists: false, unlocked: false });
  create = async (): Promise<void> => noVault();
  unlock = async (): Promise<void> => noVault();
  rekey = async (): Promise<number> => noVault();
  lock = async () => {};
  list = async (): Promise<VaultEntry[]> => [];
  forget = async () => false;
}
