/**
 * A failure as the user reads it: the bridge delivers the back end's sentence as a bare string,
 * shown as it is; an error object shows as its standard text ("Error: …").
 */
export function failureText(failure: unknown): string {
  return typeof failure === 'string' ? failure : String(failure);
}
