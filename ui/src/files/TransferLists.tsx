import { useState } from 'react';
import { visibleText } from '../widgets/visibleText';
import { formatSize, type LogEntry } from './logic';
import type { QueueItem } from './transferQueue';

interface TransferListsProps {
  queue: readonly QueueItem[];
  log: LogEntry[];
  onClearFinished: () => void;
}

/** The queue with its progress, or the log, under the panes. */
export function TransferLists({ queue, log, onClearFinished }: TransferListsProps) {
  const [tab, setTab] = useState<'queue' | 'log'>('queue');
  const active = queue.filter((i) => i.state === 'queued' || i.state === 'running').length;
  const failed = queue.filter((i) => i.state === 'failed').length;
  return (
    <>
      <div className="queuebar">
        <button type="button" className={`ftab${tab === 'queue' ? ' on' : ''}`} onClick={() => setTab('queue')}>
          Queue
          {active > 0 && ` · ${active}`}
          {failed > 0 && (
            <>
              {' · '}
              <span className="ferr">{failed} failed</span>
            </>
          )}
        </button>
        <button type="button" className={`ftab${tab === 'log' ? ' on' : ''}`} onClick={() => setTab('log')}>
          Log
        </button>
        {queue.length > 0 && (
          <button type="button" className="ftab r" onClick={onClearFinished}>
            Clear finished
          </button>
        )}
      </div>
      <div className="flist">{tab === 'queue' ? <QueueList queue={queue} /> : <LogList log={log} />}</div>
    </>
  );
}

function QueueList({ queue }: { queue: readonly QueueItem[] }) {
  if (queue.length === 0) return <div className="fnone">Nothing queued. Select files and use the arrows, or drag them onto a pane.</div>;
  return (
    <>
      {queue.map((item) => {
        const measured = item.state === 'running' && item.total > 0;
        return (
          <div key={item.id} className={`qrow ${item.state}`}>
            <span>{item.direction === 'up' ? '↑' : '↓'}</span>
            <span className="fname" title={`${visibleText(item.from)} → ${visibleText(item.to)}`}>
              {visibleText(item.name)}
            </span>
            <span className="fsize">{formatSize(item.size || item.total)}</span>
            <span className="qstate">{measured ? `${Math.round((item.done * 100) / item.total)}%` : item.state}</span>
            <span className="qbar">{measured && <span style={{ width: `${(item.done * 100) / item.total}%` }} />}</span>
            {item.state === 'failed' && <span className="qerr">{item.error}</span>}
          </div>
        );
      })}
    </>
  );
}

function LogList({ log }: { log: LogEntry[] }) {
  if (log.length === 0) return <div className="fnone">Nothing yet.</div>;
  return (
    <>
      {log.map((entry, i) => (
        <div key={log.length - i} className={`logrow${entry.kind === 'error' ? ' ferr' : ''}`}>
          <span className="logtime">{entry.at.toLocaleTimeString()}</span> <span className="logtext">{entry.text}</span>
        </div>
      ))}
    </>
  );
}
