// Interface language and light/dark mode. Only the texts that are drawn through `translate` change
// with the language; everything else is shown in English whatever the choice.

export type LanguageId = 'en' | 'ar';
export type Mode = 'light' | 'dark';

export interface Language {
  id: LanguageId;
  label: string;
  dir: 'ltr' | 'rtl';
}

export const languages: Language[] = [
  { id: 'en', label: 'English', dir: 'ltr' },
  { id: 'ar', label: 'العربية', dir: 'rtl' },
];

const LRM = '\u200e';

export const arabicStrings: Record<string, string> = {
  'Keys and identities': 'المفاتيح والهويات',
  Triggers: 'المشغّلات',
  Playbooks: 'كتب التشغيل',
  Snippets: 'المقتطفات',
  Settings: 'الإعدادات',
  Files: 'الملفات',
  Sessions: 'الجلسات',
  'New session': 'جلسة جديدة',
  'New group': 'مجموعة جديدة',
  Close: 'إغلاق',
  Cancel: 'إلغاء',
  Copy: 'نسخ',
  Paste: 'لصق',
  'Select all': 'تحديد الكل',
  Save: 'حفظ',
  Delete: 'حذف',
  Edit: 'تعديل',
  Run: 'تشغيل',
  Send: 'إرسال',
  Connect: 'اتصال',
  Disconnect: 'قطع الاتصال',
  Idle: 'خامل',
  'Connecting…': 'جارٍ الاتصال…',
  'Authenticating…': 'جارٍ المصادقة…',
  Connected: 'متصل',
  Closed: 'مغلق',
  'No session': 'لا توجد جلسة',
  Split: 'تقسيم',
  'Split all': 'تقسيم الكل',
  'Exit split': 'إنهاء التقسيم',
  Broadcast: 'بث',
  Broadcasting: 'جارٍ البث',
  'Vault locked': 'الخزنة مقفلة',
  'Vault unlocked': 'الخزنة مفتوحة',
  ADMINISTRATOR: 'مسؤول',
  'ms to connect': 'مللي ثانية للاتصال',
  // The mark keeps the path in left-to-right order inside the Arabic text.
  'Import ~/.ssh/config': `استيراد ${LRM}~/.ssh/config`,
  'Import PuTTY sessions': 'استيراد جلسات PuTTY',
  'Importing…': 'جارٍ الاستيراد…',
};

export const translations: Record<LanguageId, Record<string, string>> = { en: {}, ar: arabicStrings };

let currentLanguage: LanguageId = 'en';

/** The text in the current language: a lookup of the whole text, the English text when there is none. */
export function translate(text: string): string {
  const table: Record<string, string> = translations[currentLanguage];
  return Object.hasOwn(table, text) ? table[text] : text;
}

/** Makes the language current and sets the document's `lang` and writing direction. */
export function setLanguage(id: LanguageId): void {
  currentLanguage = id;
  const root = document.documentElement;
  root.setAttribute('lang', id);
  root.setAttribute('dir', languages.find((l) => l.id === id)?.dir ?? 'ltr');
}

export interface Prefs {
  mode: Mode;
  lang: LanguageId;
}

export const prefsKey = 'vrlq.prefs';
export const defaultPrefs: Readonly<Prefs> = { mode: 'light', lang: 'en' };

/** The stored preferences; anything but exactly "dark" and "ar" reads as the default. */
export function loadPrefs(): Prefs {
  try {
    const text = localStorage.getItem(prefsKey);
    if (!text) return { ...defaultPrefs };
    const stored: unknown = JSON.parse(text);
    if (stored === null || typeof stored !== 'object') return { ...defaultPrefs };
    const { mode, lang } = stored as Record<string, unknown>;
    return { mode: mode === 'dark' ? 'dark' : 'light', lang: lang === 'ar' ? 'ar' : 'en' };
  } catch {
    return { ...defaultPrefs };
  }
}

/** Stores the preferences; a storage that refuses leaves the choice in force for this run only. */
export function savePrefs(prefs: Prefs): void {
  try {
    localStorage.setItem(prefsKey, JSON.stringify({ mode: prefs.mode, lang: prefs.lang }));
  } catch {
    // Nothing to tell the user: the interface still switches.
  }
}
