// Rendering helpers for component tests in jsdom.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach } from 'vitest';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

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
  await act(async () => root!.render(node));
  return host;
}

/** Lets pending promises (mock clients answer asynchronously) settle inside act. */
export const settle = () => act(async () => {});

export const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector(selector) as T;
export const qa = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
export const texts = (selector: string) => qa(selector).map((e) => e.textContent);
export const byLabel = <T extends Element = HTMLElement>(label: string) => q<T>(`[aria-label="${label}"]`);

export async function click(el: Element | null) {
  if (!el) throw new Error('nothing to click');
  await act(async () => (el as HTMLElement).click());
}

export async function dblclick(el: Element) {
  await act(async () => el.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
}

/** Sets a field's value the way typing does, so React sees the change. */
export async function type(el: Element | null, value: string) {
  if (!el) throw new Error('nothing to type into');
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });
}

export async function submit(form: Element) {
  await act(async () => form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
}
