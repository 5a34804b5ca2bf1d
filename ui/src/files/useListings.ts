// The folders the two panes show, what is selected in each and how each is sorted. A listing asked
// for later replaces one still loading; a new listing clears its pane's selection.
import { useCallback, useRef, useState } from 'react';
import { filesClient } from '../backend';
import type { DirListing } from '../clients/types';
import { failureText } from '../widgets/failure';
import type { Side, SortKey } from './logic';

export interface ViewState {
  key: SortKey;
  descending: boolean;
}

export const bySide = <T,>(value: T): Record<Side, T> => ({ local: value, remote: value });

/** `alive` says whether the panel is still open; `failed` takes the text of a listing that failed. */
export function useListings(sessionId: string, alive: { current: boolean }, failed: (text: string) => void) {
  const [listings, setListings] = useState<Record<Side, DirListing | null>>(bySide(null));
  const [selection, setSelection] = useState<Record<Side, string[]>>(bySide([]));
  const [views, setViews] = useState<Record<Side, ViewState>>(bySide({ key: 'name', descending: false }));
  // Read by the transfer run and the batches, which outlive a render.
  const listingsRef = useRef(listings);
  listingsRef.current = listings;
  const loads = useRef(bySide(0));

  const load = useCallback(
    async (side: Side, path: string) => {
      if (!alive.current) return;
      const n = ++loads.current[side];
      try {
        const listing = side === 'local' ? await filesClient.localList(path) : await filesClient.list(sessionId, path);
        // A listing asked for later replaces this one.
        if (!alive.current || n !== loads.current[side]) return;
        listingsRef.current = { ...listingsRef.current, [side]: listing };
        setListings(listingsRef.current);
        setSelection((s) => ({ ...s, [side]: [] }));
      } catch (e) {
        if (alive.current) failed(failureText(e));
      }
    },
    [sessionId, failed],
  );

  /** Both folders shown are read again. */
  const reloadBoth = () => {
    for (const side of ['local', 'remote'] as const) {
      const shown = listingsRef.current[side];
      if (shown) void load(side, shown.path);
    }
  };

  const sortBy = (side: Side, key: SortKey) =>
    setViews((v) => ({ ...v, [side]: { key, descending: v[side].key === key ? !v[side].descending : false } }));
  const select = (side: Side, paths: string[]) => setSelection((s) => ({ ...s, [side]: paths }));

  return { listings, listingsRef, selection, select, views, sortBy, load, reloadBoth };
}
