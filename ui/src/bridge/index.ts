// The bridge modules are chunks of their own, fetched the first time a client needs one. The
// bundler's import helper preloads what a chunk imports before it runs the import, and the browser
// keeps each module once; `loadModule` additionally shares one pending import between callers.
const loads = new Map<string, Promise<unknown>>();

export function loadModule<T>(name: string, importer: () => Promise<T>): Promise<T> {
  let load = loads.get(name) as Promise<T> | undefined;
  if (!load) {
    load = importer();
    loads.set(name, load);
    // A module that failed to load is tried again on its next use.
    load.catch(() => loads.delete(name));
  }
  return load;
}

export const bridge = {
  core: () => loadModule('core', () => import('./core')),
  event: () => loadModule('event', () => import('./event')),
  window: () => loadModule('window', () => import('./window')),
  dialog: () => loadModule('dialog', () => import('./dialog')),
};

/** Invokes one command through the core module. */
export async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const core = await bridge.core();
  return core.invoke<T>(cmd, args);
}
