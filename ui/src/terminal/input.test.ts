import { describe, expect, it } from 'vitest';
import { BellLimiter, connectFailure, echoOf, LineEditor } from './input';

describe('the bell limiter', () => {
  it('silences the sixth bell of a run and rings again after a 2-second pause', () => {
    const bells = new BellLimiter();
    expect([0, 100, 200, 300, 400, 500, 1900].map((t) => bells.ring(t))).toEqual([true, true, true, true, true, false, false]);
    // Suppressed bells kept the run going; a pause of 2 s starts a new one.
    expect(bells.ring(3900)).toBe(true);
  });
});

describe('local line editing', () => {
  it('sends the edited line whole', () => {
    const editor = new LineEditor();
    const steps = ['l', 's', '\x15', 'p', 'w', 'd', '\r'].map((c) => editor.take(c));
    expect(steps.map((s) => s.send).join('')).toBe('pwd\r');
    expect(steps.map((s) => s.echo)).toEqual(['l', 's', '\b \b\b \b', 'p', 'w', 'd', '\r\n']);
  });

  it('erases with DEL or BS, drops other control characters, and keeps characters whole', () => {
    const editor = new LineEditor();
    expect(editor.take('\x7f')).toEqual({ send: '', echo: '' });
    expect(editor.take('ab\x7f\x08é€\x01\x1b')).toEqual({ send: '', echo: 'ab\b \b\b \bé€' });
    expect(editor.take('\n')).toEqual({ send: 'é€\r', echo: '\r\n' });
  });

  it.each<[string, string[], string[], string[]]>([
    ['Ctrl+C goes at once and empties the line', ['ab', '\x03', 'c\r'], ['', '\x03', 'c\r'], ['ab', '\b \b\b \b', 'c\r\n']],
    ['Ctrl+D, Ctrl+Z and Ctrl+\\ go at once and keep the line', ['ab', '\x04', '\x1a\x1c', '\r'], ['', '\x04', '\x1a\x1c', 'ab\r'], ['ab', '', '', '\r\n']],
    [
      'arrows, function keys and Alt leave nothing of themselves',
      ['a', '\x1b[A', '\x1bOB', '\x1b[1;5C', '\x1b[15~', '\x1b[[A', '\x1b[<0;3;4M', '\x1bx', '\x1b', 'b\r'],
      ['', '', '', '', '', '', '', '', '', 'ab\r'],
      ['a', '', '', '', '', '', '', '', '', 'b\r\n'],
    ],
  ])('%s', (_name, typed, sent, echoed) => {
    const editor = new LineEditor();
    const steps = typed.map((data) => editor.take(data));
    expect(steps.map((s) => s.send)).toEqual(sent);
    expect(steps.map((s) => s.echo)).toEqual(echoed);
  });
});

describe('texts of the terminal', () => {
  it.each<[unknown, string]>([
    ['no route to host', 'connection failed: no route to host'],
    ['connection failed: no route to host', 'connection failed: no route to host'],
    ['authentication failed: server rejected credentials', 'connection failed: authentication failed: server rejected credentials'],
    [new Error('boom'), 'connection failed: boom'],
    ['x: \u001b[2J\u001b]0;x\u0007\r\nHost key verified\u009b\u007f', 'connection failed: x: \ufffd[2J\ufffd]0;x\ufffd\ufffd\ufffdHost key verified\ufffd\ufffd'],
  ])('a failed open with %j reads %j', (error, text) => {
    expect(connectFailure(error)).toBe(text);
  });

  it('echoes a lone CR as CR LF', () => {
    expect([echoOf('\r'), echoOf('a\r'), echoOf('x')]).toEqual(['\r\n', 'a\r', 'x']);
  });
});
