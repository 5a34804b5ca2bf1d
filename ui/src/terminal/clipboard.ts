// Reading what the user copied, for the terminal's paste. Inside the program the window reads the
// desktop's clipboard (the web view itself sees only what the page copied) and, for a middle-click,
// the X primary selection; in a browser, or where the window cannot answer, the engine's clipboard.
import { call } from '../bridge';
import { hasBackend } from '../env';

export type Selection = 'clipboard' | 'primary';

/** The copied text, or '' when there is none or it cannot be read. */
export async function readCopiedText(selection: Selection): Promise<string> {
  if (hasBackend) {
    try {
      return (await call<string | null>('plugin:clipboard|read_text', { primary: selection === 'primary' })) ?? '';
    } catch {
      // A back end without a window (the bridge host) has no clipboard of its own.
    }
  }
  if (selection === 'primary') return '';
  try {
    return await navigator.clipboard.readText();
  } catch {
    return '';
  }
}
