import { call } from '../bridge';
import type { Snippet, SnippetDraft, SnippetsApi, SnippetVariable } from './types';

export class SnippetsClient implements SnippetsApi {
  list = () => call<Snippet[]>('snippets_list');
  add = (draft: SnippetDraft) => call<number>('snippet_add', { draft });
  update = (id: number, draft: SnippetDraft) => call<void>('snippet_update', { id, draft });
  remove = (id: number) => call<void>('snippet_delete', { id });
  move = (id: number, delta: number) => call<void>('snippet_move', { id, delta });
  placeholders = (body: string) => call<string[]>('snippet_placeholders', { body });
  fill = (body: string, values: Record<string, string>) => call<string>('snippet_fill', { body, values });
  variables = () => call<SnippetVariable[]>('variables_list');
  setVariable = (name: string, value: string) => call<string>('variable_set', { name, value });
  renameVariable = (from: string, to: string) => call<string>('variable_rename', { from, to });
  deleteVariable = (name: string) => call<boolean>('variable_delete', { name });
  applyVariables = (body: string) => call<string>('snippet_apply_variables', { body });
}
