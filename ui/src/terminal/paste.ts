// What a paste may carry to the session, and how the question before it counts and shows it.

/**
 * The controls a paste never carries (as xterm drops them by default): every C0 control but TAB,
 * LF and CR, DEL and the C1 controls. ESC among them: a pasted ESC [ 201 ~ would end bracketed
 * paste early, and what follows would run as typed; U+009B is CSI to a program that reads 8 bits.
 */
// eslint-disable-next-line no-control-regex
const DROPPED = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f]/g;

/** The pasted text as it goes to the session. */
export const cleanPaste = (text: string) => text.replace(DROPPED, '');

/** Any line end a shell acts on: CR LF, a lone CR or LF. */
const LINE_END = /\r\n|\r|\n/;

/** Lines of a paste: trailing whitespace removed, split at every line end. */
export const pasteLines = (text: string) => text.replace(/\s+$/, '').split(LINE_END).length;

/**
 * The paste as the question shows it: each line end a line break (a lone CR would otherwise show
 * as a space), every other control but TAB as its picture (␛, ␀ …, ␡) or, for C1, U+FFFD.
 */
export const pastePreview = (text: string) =>
  text.split(LINE_END).join('\n').replace(/[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g, (c) => {
    const code = c.charCodeAt(0);
    return code < 0x20 ? String.fromCharCode(0x2400 + code) : code === 0x7f ? '\u2421' : '\ufffd';
  });
