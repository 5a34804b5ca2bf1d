// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { loadPrefs, prefsKey, savePrefs, setLanguage, translate } from './i18n';

beforeEach(() => {
  localStorage.clear();
  setLanguage('en');
});

describe('loadPrefs', () => {
  it.each([
    ['nothing', null, { mode: 'light', lang: 'en' }],
    ['an empty text', '', { mode: 'light', lang: 'en' }],
    ['both members', '{"mode":"dark","lang":"ar"}', { mode: 'dark', lang: 'ar' }],
    ['members in the other order and extra ones', '{"x":1,"lang":"ar","mode":"dark"}', { mode: 'dark', lang: 'ar' }],
    ['a mode in capitals', '{"mode":"DARK","lang":"AR"}', { mode: 'light', lang: 'en' }],
    ['only a language', '{"lang":"ar"}', { mode: 'light', lang: 'ar' }],
    ['an unknown language', '{"mode":"dark","lang":"fr"}', { mode: 'dark', lang: 'en' }],
    ['text that is not JSON', 'dark', { mode: 'light', lang: 'en' }],
    ['JSON null', 'null', { mode: 'light', lang: 'en' }],
    ['a JSON number', '5', { mode: 'light', lang: 'en' }],
  ])('reads %s', (_, stored, prefs) => {
    if (stored !== null) localStorage.setItem(prefsKey, stored);
    expect(loadPrefs()).toEqual(prefs);
  });

  it('gives a fresh copy of the defaults each time', () => {
    const first = loadPrefs();
    first.mode = 'dark';
    expect(loadPrefs().mode).toBe('light');
  });

  it('stores exactly the two members', () => {
    savePrefs({ mode: 'dark', lang: 'ar' });
    expect(localStorage.getItem(prefsKey)).toBe('{"mode":"dark","lang":"ar"}');
  });
});

describe('translate and setLanguage', () => {
  it('looks whole texts up in the current language only', () => {
    expect(translate('No session')).toBe('No session');
    setLanguage('ar');
    expect(translate('No session')).toBe('لا توجد جلسة');
    expect(translate('Connecting…')).toBe('جارٍ الاتصال…');
    expect(translate('Connecting...')).toBe('Connecting...');
    expect(translate('⿴ Split all')).toBe('⿴ Split all');
    expect(translate('Import ~/.ssh/config')).toBe('استيراد \u200e~/.ssh/config');
    expect(translate('toString')).toBe('toString');
  });

  it('sets the document language and direction', () => {
    setLanguage('ar');
    expect([document.documentElement.lang, document.documentElement.dir]).toEqual(['ar', 'rtl']);
    setLanguage('en');
    expect([document.documentElement.lang, document.documentElement.dir]).toEqual(['en', 'ltr']);
  });
});
