// Text someone else chose (a server's file name, a host name, a key's path), shown so that nothing
// in it hides or moves what stands around it.

const codePoint = (c: string) => `⟨U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}⟩`;

/**
 * C0 controls and DEL become their control pictures (U+2400 to U+2421: NUL shows as "␀"); C1
 * controls and every bidirectional control (the marks U+061C, U+200E and U+200F, the embeddings
 * and overrides U+202A to U+202E, the isolates U+2066 to U+2069), which would reorder the text
 * around them ("invoice" U+202E "fdp.exe" reads "invoiceexe.pdf"), show as their code point:
 * "invoice⟨U+202E⟩fdp.exe".
 */
export function visibleText(text: string): string {
  // eslint-disable-next-line no-control-regex
  return text.replace(/[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g, (c) => {
    const code = c.charCodeAt(0);
    if (code < 0x20) return String.fromCharCode(0x2400 + code);
    if (code === 0x7f) return '\u2421';
    return codePoint(c);
  });
}
