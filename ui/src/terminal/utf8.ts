/** Decodes a stream of byte chunks as UTF-8; a character split across chunks is joined. */
export class Utf8Stream {
  private readonly decoder = new TextDecoder('utf-8');

  decode(bytes: Uint8Array): string {
    return this.decoder.decode(bytes, { stream: true });
  }
}
