import { invoke } from './core';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
}

export type SaveDialogOptions = Omit<OpenDialogOptions, 'multiple' | 'directory'>;

/** The native open-file dialog: a path, a list of paths when `multiple`, or null when cancelled. */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}

/** The native save-file dialog: the chosen path, or null when cancelled. */
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { options });
}
