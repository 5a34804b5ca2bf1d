// The worker that runs trigger patterns over batches of lines (see matcher.ts). It says which rule
// it starts on each batch, and that it is alive at least every ALIVE_MS while it works, so the
// page can tell a slow batch from a rule that never finishes.
import { matchLines } from './engine';
import type { FromWorker, ToWorker } from './matcher';

const ALIVE_MS = 50;

const scope = self as unknown as {
  postMessage(message: FromWorker): void;
  onmessage: ((event: MessageEvent<ToWorker>) => void) | null;
};

let patterns: (RegExp | null)[] = [];
let bodies: string[] = [];

scope.onmessage = ({ data }) => {
  if (data.type === 'rules') {
    patterns = data.patterns.map((p) => (p === null ? null : new RegExp(p)));
    bodies = data.bodies;
    return;
  }
  const { seq, lines } = data;
  let said = performance.now();
  const matches = matchLines(patterns, bodies, lines.split('\n'), {
    onRule: (rule) => {
      scope.postMessage({ type: 'rule', seq, rule });
      said = performance.now();
    },
    onLine: () => {
      const now = performance.now();
      if (now - said < ALIVE_MS) return;
      scope.postMessage({ type: 'alive' });
      said = now;
    },
  });
  scope.postMessage({ type: 'done', seq, matches });
};
