import { describe, expect, it } from 'vitest';
import type { Snippet } from '../clients/types';
import { filterSnippets, playbookCommands, targetCount, usedBy, withLineFeed } from './snippetLogic';
import { tailLine, typeable } from './erpLogic';
import { patternError } from './triggerLogic';

const snip = (id: number, name: string, body: string, description = ''): Snippet => ({ id, name, body, description, position: id });
const all = [snip(1, 'Migrate', 'bench --site {site} migrate'), snip(2, 'Disk', 'df -h', 'Free SPACE'), snip(3, 'Top', 'top')];

describe('snippet list', () => {
  it.each([
    ['', [1, 2, 3]],
    ['  ', [1, 2, 3]],
    ['MIGRATE', [1]],
    ['space', [2]],
    ['-h', [2]],
    ['nothing', []],
  ])('search %j lists %j', (q, ids) => {
    expect(filterSnippets(all, q).map((s) => s.id)).toEqual(ids);
  });

  it('sends one line feed, never two', () => {
    expect(withLineFeed('ls')).toBe('ls\n');
    expect(withLineFeed('ls\n')).toBe('ls\n');
  });

  it('counts the snippets that use a variable in braces', () => {
    expect(usedBy(all, 'site')).toBe(1);
    expect(usedBy(all, 'sit')).toBe(0);
  });
});

describe('pattern check', () => {
  it('passes a good or blank pattern and names the fault of a bad one', () => {
    expect(patternError('ERROR|FATAL')).toBeNull();
    expect(patternError('   ')).toBeNull();
    expect(patternError('(')).toMatch(/Invalid regular expression/);
  });
});

describe('playbook lines', () => {
  it('types trimmed commands without blanks or comments', () => {
    expect(playbookCommands('  uptime \n\n# old\n  # indented\ndf -h')).toEqual(['uptime', 'df -h']);
  });
  it('counts an indented comment as a host line, as the list shows it', () => {
    expect(targetCount('web-1\n  # web-2\n#db\n\n')).toBe(2);
  });
});

describe('bench log line', () => {
  it('quotes the bench and the log so the shell takes them literally', () => {
    expect([typeable('web.log'), typeable('w\x15.log'), typeable('w\x9b.log'), typeable('é.log')]).toEqual([true, false, false, true]);
    expect(tailLine("/srv/it's $HOME", 'logs/`id`.log')).toBe("cd '/srv/it'\\''s $HOME' && tail -f 'logs/`id`.log'");
  });
});
