import type { Snippet, SnippetDraft, SnippetsApi, SnippetVariable } from '../clients/types';
import { fillPlaceholders, placeholderNames } from './placeholders';
import { isArray, nextId, readEntry, refuse, writeEntry } from './storage';

const byPosition = (list: Snippet[]) => [...list].sort((a, b) => a.position - b.position);

/** Snippets and variables kept in the browser's storage. */
export class SnippetsMock implements SnippetsApi {
  readonly KEY = 'vrlq.snippets.v1';
  readonly VARS = 'vrlq.variables.v1';

  read = (): Snippet[] => readEntry(this.KEY, () => [], isArray);
  write = (list: Snippet[]) => writeEntry(this.KEY, list);
  vars = (): SnippetVariable[] => readEntry(this.VARS, () => [], isArray);
  saveVars = (list: SnippetVariable[]) => writeEntry(this.VARS, list);

  /** A variable name with its braces and surrounding blanks taken off. */
  bare(name: string): string {
    const inner = name.trim().replace(/^\{/, '').replace(/\}$/, '').trim();
    if (!/^[A-Za-z0-9_-]+$/.test(inner)) refuse(`\`${inner}\` cannot be a variable name`);
    return inner;
  }

  async list(): Promise<Snippet[]> {
    return byPosition(this.read());
  }

  async add(draft: SnippetDraft): Promise<number> {
    const list = this.read();
    const id = nextId(list);
    list.push({ id, position: list.length, ...draft });
    this.write(list);
    return id;
  }

  async update(id: number, draft: SnippetDraft): Promise<void> {
    const list = this.read();
    const at = list.findIndex((s) => s.id === id);
    if (at < 0) refuse(`no snippet with id ${id}`);
    list[at] = { ...list[at], ...draft };
    this.write(list);
  }

  async remove(id: number): Promise<void> {
    this.write(this.read().filter((s) => s.id !== id));
  }

  /** Swaps a snippet with the one `delta` places away and renumbers all; nothing past either end. */
  async move(id: number, delta: number): Promise<void> {
    const list = byPosition(this.read());
    const from = list.findIndex((s) => s.id === id);
    const to = from + delta;
    if (from < 0 || to < 0 || to >= list.length) return;
    [list[from], list[to]] = [list[to], list[from]];
    this.write(list.map((s, position) => ({ ...s, position })));
  }

  async placeholders(body: string): Promise<string[]> {
    return placeholderNames(body);
  }

  async fill(body: string, values: Record<string, string>): Promise<string> {
    return fillPlaceholders(body, values);
  }

  async variables(): Promise<SnippetVariable[]> {
    return [...this.vars()].sort((a, b) => a.name.localeCompare(b.name));
  }

  async setVariable(name: string, value: string): Promise<string> {
    const bare = this.bare(name);
    this.saveVars([...this.vars().filter((v) => v.name !== bare), { name: bare, value }]);
    return bare;
  }

  async renameVariable(from: string, to: string): Promise<string> {
    const old = this.bare(from);
    const renamed = this.bare(to);
    const list = this.vars();
    if (old !== renamed && list.some((v) => v.name === renamed)) refuse(`\`${renamed}\` already exists`);
    if (list.some((v) => v.name === old)) this.saveVars(list.map((v) => (v.name === old ? { ...v, name: renamed } : v)));
    return renamed;
  }

  async deleteVariable(name: string): Promise<boolean> {
    const bare = this.bare(name);
    const list = this.vars();
    const kept = list.filter((v) => v.name !== bare);
    if (kept.length === list.length) return false;
    this.saveVars(kept);
    return true;
  }

  async applyVariables(body: string): Promise<string> {
    return fillPlaceholders(body, Object.fromEntries(this.vars().map((v) => [v.name, v.value])));
  }
}
