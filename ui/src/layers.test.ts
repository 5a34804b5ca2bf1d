// The page's folders stand in layers, and a module imports only from its own folder or from a layer
// below its own: never upwards, never sideways between folders of one layer. A new folder or
// top-level file is placed in the table before it may import anything.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

/** Top layer first. A top-level file is named as it stands; its test file counts as the file. */
const layers: string[][] = [
  ['main.tsx'],
  ['mount.tsx'],
  ['app'],
  ['hosts', 'vault', 'files', 'settings', 'workflow', 'prompt'],
  ['frame'],
  ['terminal'],
  ['triggers'],
  ['widgets'],
  ['backend.ts', 'i18n.ts', 'test-render.tsx'],
  ['mock'],
  ['clients'],
  ['testBridge.ts'],
  ['bridge', 'env.ts', 'fontNames.ts', 'version.d.ts', 'styles.css'],
];

const src = dirname(fileURLToPath(import.meta.url));
const depth = new Map(layers.flatMap((names, i) => names.map((name) => [name, layers.length - i] as const)));

/** The folder of a path under src/, or the top-level file itself (a test file counts as its subject). */
function unitOf(path: string): string {
  const parts = relative(src, path).split(sep);
  return parts.length > 1 ? parts[0] : parts[0].replace(/\.test(\.tsx?)$/, '$1');
}

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

/** Relative specifiers of static, side-effect and dynamic imports and of re-exports. */
function importsOf(text: string): string[] {
  const found = text.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*)['"](\.{1,2}\/[^'"]*)['"]/g);
  return [...found].map((m) => m[1]);
}

/** The unit an import lands in: a file of the same folder, a folder, or a top-level file by any extension. */
function targetUnit(from: string, spec: string): string {
  const unit = unitOf(join(dirname(from), spec));
  if (depth.has(unit)) return unit;
  return [...depth.keys()].find((name) => name.replace(/\.[^.]+$/, '').replace(/\.d$/, '') === unit) ?? unit;
}

/** Every import that does not go to its own unit or down: "file → specifier (why)". */
function wrongImports(files: { path: string; text: string }[]): string[] {
  const wrong: string[] = [];
  for (const { path, text } of files) {
    const unit = unitOf(path);
    for (const spec of importsOf(text)) {
      const target = targetUnit(path, spec);
      if (target === unit) continue;
      const [a, b] = [depth.get(unit), depth.get(target)];
      const where = `${relative(src, path)} → ${spec}`;
      if (a === undefined) wrong.push(`${where} (${unit} has no layer)`);
      else if (b === undefined) wrong.push(`${where} (${target} has no layer)`);
      else if (b >= a) wrong.push(`${where} (${b > a ? 'upwards' : 'sideways'})`);
    }
  }
  return wrong;
}

describe('the page’s folders', () => {
  it('import downwards only', () => {
    const files = sources(src)
      .filter((path) => path !== fileURLToPath(import.meta.url)) // its examples below are wrong on purpose
      .map((path) => ({ path, text: readFileSync(path, 'utf8') }));
    expect(files.length).toBeGreaterThan(50);
    expect(wrongImports(files)).toEqual([]);
  });

  it('catch an upward, a sideways and an unplaced import', () => {
    const at = (path: string, text: string) => ({ path: join(src, path), text });
    expect(
      wrongImports([
        at('widgets/Thing.tsx', "import { AppRoot } from '../app/AppRoot';"),
        at('hosts/Tree.tsx', "const v = import('../vault/VaultDialog');"),
        at('newplace/X.ts', "import '../clients/types';"),
        at('frame/Ok.tsx', "import { failureText } from '../widgets/failure';\nimport { x } from './near';"),
        at('mount.tsx', "export { AppRoot } from './app/AppRoot';"),
      ]),
    ).toEqual([
      'widgets/Thing.tsx → ../app/AppRoot (upwards)',
      'hosts/Tree.tsx → ../vault/VaultDialog (sideways)',
      'newplace/X.ts → ../clients/types (newplace has no layer)',
    ]);
  });
});
