// The tabs, the active tab and the split, changed only through `frameReducer`, so the rules that tie
// them together (the active tab is always on screen, broadcast only while tiled, tracks reset when
// the grid changes shape) hold after every change.
import type { Look } from '../clients/types';
import { gridShape, nextActiveTab, type SplitLayout } from './logic';
import type { TabRecord } from './types';

export interface SplitState {
  /** Tab keys chosen for tiling. */
  list: string[];
  layout: SplitLayout;
  broadcast: boolean;
  colTracks: number[];
  rowTracks: number[];
}

export interface FrameState {
  tabs: TabRecord[];
  active: string | null;
  split: SplitState;
}

export const initialFrame: FrameState = {
  tabs: [],
  active: null,
  split: { list: [], layout: 'grid', broadcast: false, colTracks: [], rowTracks: [] },
};

export type FrameAction =
  | { type: 'open'; tab: TabRecord }
  | { type: 'close'; key: string }
  | { type: 'activate'; key: string }
  | { type: 'label'; key: string; label: string }
  | { type: 'look'; key: string; look: Look }
  | { type: 'remount'; key: string }
  | { type: 'splitAll' }
  | { type: 'splitOnly'; keys: string[] }
  | { type: 'removeFromSplit'; key: string }
  | { type: 'exitSplit' }
  | { type: 'layout'; layout: SplitLayout }
  | { type: 'toggleBroadcast' }
  | { type: 'tracks'; axis: 'cols' | 'rows'; tracks: number[] };

/** Keys of the split list that belong to existing tabs, in split-list order. */
export function tiledKeys(state: FrameState): string[] {
  return state.split.list.filter((k) => state.tabs.some((t) => t.key === k));
}

export const splitIsUp = (state: FrameState) => tiledKeys(state).length > 1;

export function splitShape(state: FrameState) {
  return gridShape(state.split.layout, tiledKeys(state).length);
}

function change(state: FrameState, action: FrameAction): FrameState {
  const { split } = state;
  const patchTab = (key: string, patch: (t: TabRecord) => TabRecord) => ({
    ...state,
    tabs: state.tabs.map((t) => (t.key === key ? patch(t) : t)),
  });
  switch (action.type) {
    case 'open':
      return { ...state, tabs: [...state.tabs, action.tab], active: action.tab.key };
    case 'close':
      return {
        tabs: state.tabs.filter((t) => t.key !== action.key),
        active: nextActiveTab(state.tabs.map((t) => t.key), action.key, state.active),
        split: { ...split, list: split.list.filter((k) => k !== action.key) },
      };
    case 'activate':
      return state.tabs.some((t) => t.key === action.key) ? { ...state, active: action.key } : state;
    case 'label':
      return patchTab(action.key, (t) => ({ ...t, label: action.label }));
    case 'look':
      return patchTab(action.key, (t) => ({ ...t, look: action.look }));
    case 'remount':
      return patchTab(action.key, (t) => ({ ...t, gen: t.gen + 1 }));
    case 'splitAll':
      return { ...state, split: { ...split, list: state.tabs.map((t) => t.key) } };
    case 'splitOnly':
      return { ...state, split: { ...split, list: [...action.keys] } };
    case 'removeFromSplit': {
      const list = split.list.filter((k) => k !== action.key);
      return { ...state, split: { ...split, list: list.length <= 1 ? [] : list } };
    }
    case 'exitSplit':
      return { ...state, split: { ...split, list: [] } };
    case 'layout':
      return { ...state, split: { ...split, layout: action.layout } };
    case 'toggleBroadcast':
      return { ...state, split: { ...split, broadcast: !split.broadcast } };
    case 'tracks':
      return { ...state, split: { ...split, [action.axis === 'cols' ? 'colTracks' : 'rowTracks']: action.tracks } };
  }
}

/** Applies one change, then keeps the split coherent with it. */
export function frameReducer(state: FrameState, action: FrameAction): FrameState {
  const next = change(state, action);
  let split = next.split;
  if (split.list.length <= 1 && split.broadcast) split = { ...split, broadcast: false };
  if (split.list.length > 1 && next.active !== null && !split.list.includes(next.active)) {
    split = { ...split, list: [...split.list, next.active] };
  }
  const before = splitShape(state);
  const after = splitShape({ ...next, split });
  if ((before.cols !== after.cols || before.rows !== after.rows) && (split.colTracks.length || split.rowTracks.length)) {
    split = { ...split, colTracks: [], rowTracks: [] };
  }
  return split === next.split ? next : { ...next, split };
}
