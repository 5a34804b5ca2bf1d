import type { TriggerDraft } from '../clients/types';

/** The choices of a rule's action, in the order the editor offers them. */
export const triggerActions = [
  { value: 'notify', text: 'Say so in the status bar' },
  { value: 'bell', text: 'Ring the bell' },
  { value: 'highlight', text: 'Colour the line' },
  { value: 'send', text: 'Type a reply' },
] as const;

export const emptyTrigger: TriggerDraft = { name: '', pattern: '', action: 'notify', body: '', enabled: true, scope: '' };

export const actionText = (action: string) => triggerActions.find((a) => a.value === action)?.text ?? action;

/**
 * Why the page's engine could not use this pattern, or null when it can. A blank pattern is not the
 * editor's business: the back end refuses it with its own sentence on save.
 */
export function patternError(pattern: string): string | null {
  if (pattern.trim() === '') return null;
  try {
    new RegExp(pattern);
    return null;
  } catch (e) {
    return (e instanceof Error && e.message) || 'not a valid pattern';
  }
}
