// Loopback ports for the servers an end-to-end test starts itself.
import { createConnection, createServer, type AddressInfo } from 'node:net';
import { expect } from 'vitest';

/** A loopback port nothing listens on right now. */
export const freePort = () =>
  new Promise<number>((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address() as AddressInfo;
      probe.close(() => resolve(port));
    });
  });

/** Until something accepts connections on the loopback port. */
export const waitForPort = (port: number) =>
  expect
    .poll(
      () =>
        new Promise<boolean>((resolve) => {
          const c = createConnection({ host: '127.0.0.1', port }, () => {
            c.destroy();
            resolve(true);
          }).on('error', () => resolve(false));
        }),
      { timeout: 10_000 },
    )
    .toBe(true);
