import { bridge, call } from '../bridge';
import type { DirListing, FilesApi, TransferProgress } from './types';

type DropCallback = (paths: string[], hovering: boolean) => void;

/** Remote and local file commands, transfer progress and files dropped on the window. */
export class FilesClient implements FilesApi {
  private progressCb?: (progress: TransferProgress) => void;
  private dropCb?: DropCallback;
  private progressBound?: Promise<unknown>;
  private dropBound?: Promise<unknown>;

  home = (id: string) => call<string>('sftp_home', { id });
  list = (id: string, path: string) => call<DirListing>('sftp_list', { id, path });
  /** The panel closed: its listings in progress end (transfers go on). */
  release = (id: string) => call<void>('sftp_release', { id });
  mkdir = (id: string, path: string) => call<void>('sftp_mkdir', { id, path });
  remove = (id: string, path: string, isDir: boolean) => call<void>('sftp_delete', { id, path, isDir });
  rename = (id: string, from: string, to: string) => call<void>('sftp_rename', { id, from, to });
  download = (id: string, remote: string, local: string, transfer: string) =>
    call<number>('sftp_download', { id, remote, local, transfer });
  upload = (id: string, local: string, remote: string, transfer: string) =>
    call<number>('sftp_upload', { id, local, remote, transfer });
  localList = (path: string) => call<DirListing>('local_list', { path });
  localHome = () => call<string>('local_home');

  /** Holds one callback (a later one replaces it); the event is subscribed once per page. */
  onProgress(cb: (progress: TransferProgress) => void): () => void {
    this.progressCb = cb;
    this.progressBound ??= bridge
      .event()
      .then(({ listen }) => listen<TransferProgress>('sftp_progress', (p) => this.progressCb?.(p)));
    return () => {
      if (this.progressCb === cb) this.progressCb = undefined;
    };
  }

  /** A drag over the window reports ([], true), a drop (paths, false), anything else ([], false). */
  onFileDrop(cb: DropCallback): () => void {
    this.dropCb = cb;
    this.dropBound ??= bridge.window().then(({ getCurrentWindow }) =>
      getCurrentWindow().onDragDropEvent((e) => {
        if (e.type === 'over') this.dropCb?.([], true);
        else if (e.type === 'drop') this.dropCb?.(e.paths, false);
        else this.dropCb?.([], false);
      }),
    );
    return () => {
      if (this.dropCb === cb) this.dropCb = undefined;
    };
  }
}
