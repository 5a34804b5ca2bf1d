// @vitest-environment jsdom
import { act } from 'preact/test-utils';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settingsClient } from '../backend';
import type { Scope } from '../clients/types';
import { byLabel, click, q, qa, render, settle, texts, type } from '../test-render';
import { AppearancePopup, CUSTOM_COLOUR_DELAY_MS } from './AppearancePopup';
import { appearanceTitle } from './lists';

const HOST: Scope = { kind: 'host', id: 3 };
const layers = () => JSON.parse(localStorage.getItem('vrlq.settings.v1') ?? '{}');

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});
afterEach(() => vi.useRealTimers());

async function open(own: object = {}, scope: Scope = HOST) {
  localStorage.setItem('vrlq.settings.v1', JSON.stringify({ global: { font_family: 'monospace' }, 'host:3': own }));
  const onApplied = vi.fn();
  const onClose = vi.fn();
  const title = appearanceTitle(scope, 'erp-db-01');
  await render(<AppearancePopup scope={scope} title={title} at={{ x: 40, y: 30 }} onApplied={onApplied} onClose={onClose} />);
  await settle();
  return { onApplied, onClose };
}

/** Picks a colour in a custom colour input, as the browser's picker does. */
const pickCustom = (label: string, colour: string) => type(q(`input[title="Custom ${label} colour"]`), colour);

describe('AppearancePopup', () => {
  it('shows the tab’s font, size and colours, with a missing font and an odd size first', async () => {
    await open({ font_family: 'Iosevka', font_size: 15, background_color: '#0B1622' });
    expect(q('.popup').getAttribute('aria-label')).toBe('Colours for Host: erp-db-01');
    // No canvas in this environment: only the generic face counts as installed.
    expect(texts('[aria-label="Font"] option')).toEqual(['Iosevka (not installed)', 'monospace']);
    expect(texts('[aria-label="Size"] option')).toEqual(['15', '9', '10', '11', '12', '13', '14', '16', '18', '20', '22', '24']);
    expect(q<HTMLSelectElement>('[aria-label="Size"]').value).toBe('15');
    expect(byLabel('Background: Midnight blue').getAttribute('aria-pressed')).toBe('true');
    expect(qa('[aria-pressed="true"]').map((b) => b.getAttribute('aria-label'))).toEqual([
      'Text: Scheme default', 'Background: Midnight blue', 'Cursor: Scheme default', 'Tab marker: None',
    ]);
    expect(q<HTMLInputElement>('input[title="Custom text colour"]').value).toBe('#e6e6e6');
    expect(q('.popnote').textContent).toBe('Saved against host: erp-db-01 and applied to every future session.');
  });

  it('saves a size or a swatch at once and reports each change', async () => {
    const { onApplied } = await open();
    await type(byLabel('Size'), '16');
    await settle();
    expect(layers()['host:3']).toEqual({ font_size: 16 });
    expect(q<HTMLSelectElement>('[aria-label="Size"]').value).toBe('16');
    await click(byLabel('Tab marker: Red — production'));
    await click(byLabel('Tab marker: None'));
    await settle();
    expect(layers()['host:3']).toEqual({ font_size: 16 });
    expect(onApplied).toHaveBeenCalledTimes(3);
  });

  it('saves only the last of custom colours picked within the delay, and nothing once closed', async () => {
    vi.useFakeTimers();
    const write = vi.spyOn(settingsClient, 'write');
    const { onApplied } = await open();
    await pickCustom('text', '#112233');
    await act(async () => {
      vi.advanceTimersByTime(CUSTOM_COLOUR_DELAY_MS - 20);
    });
    await pickCustom('text', '#445566');
    // The popup shows the colour while it waits to save it.
    expect(q<HTMLInputElement>('input[title="Custom text colour"]').value).toBe('#445566');
    await act(async () => {
      vi.advanceTimersByTime(CUSTOM_COLOUR_DELAY_MS);
    });
    await settle();
    expect(write.mock.calls).toEqual([[HOST, 'foreground_color', '#445566']]);
    expect(onApplied).toHaveBeenCalledTimes(1);
  });

  it('saves nothing when closed within the delay of a custom colour', async () => {
    vi.useFakeTimers();
    const write = vi.spyOn(settingsClient, 'write');
    function Owner() {
      const [shown, setShown] = useState(true);
      return shown && <AppearancePopup scope={HOST} title="Host: x" at={{ x: 0, y: 0 }} onApplied={() => {}} onClose={() => setShown(false)} />;
    }
    await render(<Owner />);
    await pickCustom('background', '#010203');
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect(q('.popup')).toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(CUSTOM_COLOUR_DELAY_MS * 2);
    });
    expect(write).not.toHaveBeenCalled();
  });

  it('resets the six appearance keys of its own scope only, in order', async () => {
    const write = vi.spyOn(settingsClient, 'write');
    const { onApplied } = await open({ font_size: 18, cursor_color: '#FFFFFF', term_type: 'vt100' });
    await click(qa('.linkbtn').find((b) => b.textContent === 'Reset appearance')!);
    await settle();
    expect(write.mock.calls.map((c) => c[1])).toEqual(['font_family', 'font_size', 'foreground_color', 'background_color', 'cursor_color', 'tab_color']);
    expect(layers()).toEqual({ global: { font_family: 'monospace' }, 'host:3': { term_type: 'vt100' } });
    expect(onApplied).toHaveBeenCalledTimes(1);
  });

  it('shows a failure and stops the reset there', async () => {
    const write = vi.spyOn(settingsClient, 'write').mockResolvedValueOnce().mockRejectedValueOnce('database is locked');
    const { onApplied } = await open();
    await click(qa('.linkbtn').find((b) => b.textContent === 'Reset appearance')!);
    await settle();
    expect(write).toHaveBeenCalledTimes(2);
    expect(q('.popup .warn').textContent).toBe('database is locked');
    expect(onApplied).not.toHaveBeenCalled();
  });

  it('closes on a click beside it, and its layer shows no menu', async () => {
    const { onClose } = await open();
    const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    q('.popcatch').dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    await click(q('.popcatch'));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each<[Scope, string]>([
    [{ kind: 'global' }, 'All sessions'],
    [{ kind: 'shell', id: 'bash' }, 'Shell: erp-db-01'],
    [{ kind: 'host', id: 1 }, 'Host: erp-db-01'],
  ])('is titled for %o as "%s"', (scope, title) => {
    expect(appearanceTitle(scope, 'erp-db-01')).toBe(title);
  });
});
