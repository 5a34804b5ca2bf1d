import { call } from '../bridge';
import { hasBackend } from '../env';
import type { BenchInfo, WorkerStatus } from './types';

/** The bench panel's client: one object in both modes; without the back end there is no bench. */
export const ErpClient = {
  bench: async (id: string): Promise<BenchInfo | null> =>
    hasBackend ? call<BenchInfo | null>('erpnext_bench', { id, path: null }) : null,
  workers: async (id: string): Promise<WorkerStatus[]> =>
    hasBackend ? call<WorkerStatus[]>('erpnext_workers', { id }) : [],
  logs: async (id: string, bench: string): Promise<string[]> =>
    hasBackend ? call<string[]>('erpnext_logs', { id, bench }) : [],
  command: async (bench: string, site: string | null, action: string): Promise<string> => {
    if (!hasBackend) throw new Error('no session');
    return call<string>('erpnext_command', { bench, site, action });
  },
};
