import type { DirListing, FileEntry } from '../clients/types';
import { FilePane } from './FilePane';
import { shownEntries, type Side, type SortKey } from './logic';
import type { ViewState } from './useListings';

interface FilePanesProps {
  label: string;
  listings: Record<Side, DirListing | null>;
  selection: Record<Side, string[]>;
  views: Record<Side, ViewState>;
  showHidden: boolean;
  outsideDrag: boolean;
  onSort: (side: Side, key: SortKey) => void;
  onSelect: (side: Side, paths: string[]) => void;
  onLoad: (side: Side, path: string) => void;
  upload: (paths: string[]) => void;
  download: (entries: FileEntry[]) => void;
  onNewFolder: () => void;
  onDelete: () => void;
}

/** This computer's pane and the server's, with the arrows that move the selected files between them. */
export function FilePanes(p: FilePanesProps) {
  const { listings, selection, views } = p;
  const shownOf = (side: Side) => {
    const listing = listings[side];
    return listing ? shownEntries(listing.entries, views[side].key, views[side].descending, p.showHidden) : [];
  };
  const shown: Record<Side, FileEntry[]> = { local: shownOf('local'), remote: shownOf('remote') };
  const selectedOf = (side: Side) => shown[side].filter((e) => selection[side].includes(e.path));

  const pane = (side: Side, title: string, onDropEntries: (entries: FileEntry[]) => void, extra?: Partial<Parameters<typeof FilePane>[0]>) => (
    <FilePane
      side={side}
      title={title}
      listing={listings[side]}
      shown={shown[side]}
      sortKey={views[side].key}
      descending={views[side].descending}
      onSort={(key) => p.onSort(side, key)}
      selected={selection[side]}
      onSelect={(paths) => p.onSelect(side, paths)}
      onLoad={(path) => p.onLoad(side, path)}
      onDropEntries={onDropEntries}
      {...extra}
    />
  );

  return (
    <div className="fpanes">
      {pane('local', 'This computer', (entries) => p.download(entries))}
      <div className="farrows">
        <button
          type="button"
          title="Upload the selected files"
          disabled={selection.local.length === 0}
          onClick={() => p.upload(selectedOf('local').filter((e) => !e.isDir).map((e) => e.path))}
        >
          →
        </button>
        <button type="button" title="Download the selected files" disabled={selection.remote.length === 0} onClick={() => p.download(selectedOf('remote'))}>
          ←
        </button>
      </div>
      {pane('remote', p.label, (entries) => p.upload(entries.map((e) => e.path)), {
        outsideDrag: p.outsideDrag,
        actions: (
          <>
            <button type="button" title="New folder" disabled={!listings.remote} onClick={p.onNewFolder}>
              +
            </button>
            <button type="button" title="Delete the selected items" disabled={selection.remote.length === 0} onClick={p.onDelete}>
              ×
            </button>
          </>
        ),
      })}
    </div>
  );
}
