// @vitest-environment jsdom
import { act } from 'preact/test-utils';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmDialog } from './ConfirmDialog';
import { ShieldIcon } from './ShieldIcon';

let root: Root | undefined;
afterEach(() => {
  act(() => root?.unmount());
  document.body.innerHTML = '';
});

function render(node: React.ReactNode) {
  const host = document.body.appendChild(document.createElement('div'));
  root = createRoot(host);
  act(() => root!.render(node));
  return host;
}

const q = (selector: string) => document.querySelector(selector) as HTMLElement;
const confirmButton = () => q('.acts button.danger') as HTMLButtonElement;
const press = (el: Element) => el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));

/** A dialog whose confirmation settles when the test says so. */
function dialog() {
  const onCancel = vi.fn();
  let settle!: { resolve: () => void; reject: (e: unknown) => void };
  const onConfirm = vi.fn(() => new Promise<void>((resolve, reject) => (settle = { resolve, reject })));
  render(<ConfirmDialog title="Delete host?" body={<b>erp-db-01</b>} confirmLabel="Delete" onConfirm={onConfirm} onCancel={onCancel} />);
  return { onCancel, onConfirm, settle: () => settle };
}

describe('ConfirmDialog', () => {
  it('is a modal dialog with the title, body and two buttons', () => {
    dialog();
    const box = q('.scrim > .dlg');
    expect([box.getAttribute('role'), box.getAttribute('aria-modal'), box.getAttribute('aria-label')]).toEqual(['dialog', 'true', 'Delete host?']);
    expect(q('.dlg h2').textContent).toBe('Delete host?');
    expect(q('.dlg p b').textContent).toBe('erp-db-01');
    expect([...document.querySelectorAll('.acts button')].map((b) => b.textContent)).toEqual(['Cancel', 'Delete']);
  });

  it.each([
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['a press on the backdrop', () => press(q('.scrim'))],
    ['Cancel', () => q('.acts button').click()],
  ])('is dismissed by %s, also while confirming', async (_, dismiss) => {
    const d = dialog();
    act(() => confirmButton().click());
    act(dismiss);
    expect(d.onCancel).toHaveBeenCalledTimes(1);
  });

  it('ignores other keys and presses inside the box', () => {
    const d = dialog();
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
      press(q('.dlg p'));
    });
    expect(d.onCancel).not.toHaveBeenCalled();
  });

  it('shows a failure and lets the user try again', async () => {
    const d = dialog();
    act(() => confirmButton().click());
    expect(confirmButton().disabled).toBe(true);
    await act(async () => d.settle().reject('no host with id 4'));
    expect(q('.dlg p.warn').textContent).toBe('no host with id 4');
    expect(confirmButton().disabled).toBe(false);

    act(() => confirmButton().click());
    expect(q('.dlg p.warn').textContent).toBe('no host with id 4');
    await act(async () => d.settle().reject(new Error('the vault needs the desktop app')));
    expect(q('.dlg p.warn').textContent).toBe('Error: the vault needs the desktop app');

    act(() => confirmButton().click());
    await act(async () => d.settle().resolve());
    expect(confirmButton().disabled).toBe(true);
    expect(d.onConfirm).toHaveBeenCalledTimes(3);
  });
});

describe('ShieldIcon', () => {
  it.each([
    [undefined, '12'],
    [11, '11'],
  ])('is %s pixels square in the colour of its text', (size, px) => {
    const host = render(<ShieldIcon size={size} />);
    const svg = host.querySelector('svg')!;
    expect([svg.getAttribute('width'), svg.getAttribute('height'), svg.getAttribute('aria-hidden')]).toEqual([px, px, 'true']);
    expect([...svg.querySelectorAll('path')].map((p) => p.getAttribute('stroke'))).toEqual(['currentColor', 'currentColor']);
  });
});
