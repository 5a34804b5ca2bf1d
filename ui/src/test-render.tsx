// Rendering helpers for component tests in jsdom.
import { act } from 'preact/test-utils';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach } from 'vitest';

let root: Root | undefined;
afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  document.body.innerHTML = '';
});

/** Renders and lets every promise the first effects started settle. */
export async function render(node: React.ReactNode): Promise<HTMLElement> {
  const host = document.body.appendChild(document.createElement('div'));
  root = createRoot(host);
  await step(() => root!.render(node));
  return host;
}

// Preact's act flushes renders queued while its callback ran; the promise chains the callback
// started (mock clients answer asynchronously) get a few microtask turns inside it to settle.
async function turn() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

/** Lets pending promises (mock clients answer asynchronously) settle inside act. */
export const settle = () => act(turn);

// One user step: the event, then what the effects it caused started.
async function step(fn: () => void) {
  await act(async () => {
    fn();
    await turn();
  });
  await settle();
}

export const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T;
export const qa = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
export const texts = (selector: string) => qa(selector).map((e) => e.textContent);
export const byLabel = <T extends Element = HTMLElement>(label: string) => q<T>(`[aria-label="${label}"]`);

export async function click(el: Element | null) {
  if (!el) throw new Error('nothing to click');
  await step(() => (el as HTMLElement).click());
}

export async function dblclick(el: Element) {
  await step(() => el.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
}

/** Sets a field's value the way typing does, so React sees the change. */
export async function type(el: Element | null, value: string) {
  if (!el) throw new Error('nothing to type into');
  const proto =
    el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await step(() => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });
}

export async function submit(form: Element) {
  await step(() => form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
}
