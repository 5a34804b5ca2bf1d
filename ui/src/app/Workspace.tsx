import type { Dispatch } from 'react';
import type { Trigger } from '../clients/types';
import { splitShape, tiledKeys, type FrameAction, type FrameState } from '../frame/reducer';
import { Stage } from '../frame/Stage';
import { TabStrip } from '../frame/TabStrip';
import type { TabRecord } from '../frame/types';
import type { Mode } from '../i18n';
import type { TerminalViewProps } from '../terminal/props';
import type { TabSession } from '../frame/tabSession';
import { useLayerShown } from '../widgets/shownLayers';
import { TerminalView } from './onDemand';

const FONT_FAMILY = '"Cascadia Mono","JetBrains Mono",Consolas,monospace';
const FONT_SIZE = 13;

/** What every tab's terminal is told, and what it tells, beside its own tab. */
export interface TerminalWiring {
  triggers: Trigger[];
  onActivity: () => void;
  /** The tab's session. */
  session: (key: string) => TabSession;
  onBell: (key: string) => void;
  onTrigger: NonNullable<TerminalViewProps['onTrigger']>;
  broadcast: NonNullable<TerminalViewProps['broadcast']>;
  confirmPaste: NonNullable<TerminalViewProps['confirmPaste']>;
}

interface WorkspaceProps {
  frame: FrameState;
  dispatch: Dispatch<FrameAction>;
  mode: Mode;
  busy: boolean;
  onClose: (key: string) => void;
  onLook: (key: string, at: { x: number; y: number }) => void;
  onHelp: () => void;
  wiring: TerminalWiring;
}

/** The tabs and the stage under them, one terminal per tab. */
export function Workspace({ frame, dispatch, mode, busy, onClose, onLook, onHelp, wiring: w }: WorkspaceProps) {
  const tiled = tiledKeys(frame);
  // The keys belong to a dialog while one is up; when the last goes the active terminal takes them back.
  const dialogShown = useLayerShown();
  const activate = (key: string) => dispatch({ type: 'activate', key });
  const terminal = (tab: TabRecord) => (
    <TerminalView
      spec={tab.spec}
      session={w.session(tab.key)}
      theme={mode === 'dark' ? 'Qarn Dark' : 'Qarn Light'}
      fontFamily={FONT_FAMILY}
      fontSize={FONT_SIZE}
      look={tab.look}
      triggers={w.triggers}
      focused={tab.key === frame.active && !dialogShown}
      onActivity={w.onActivity}
      onTitle={(label) => dispatch({ type: 'label', key: tab.key, label })}
      onBell={() => w.onBell(tab.key)}
      onTrigger={w.onTrigger}
      broadcast={w.broadcast}
      confirmPaste={w.confirmPaste}
    />
  );
  return (
    <main>
      <TabStrip
        tabs={frame.tabs}
        active={frame.active}
        tiled={tiled}
        split={frame.split}
        onActivate={activate}
        onClose={onClose}
        onLook={onLook}
        onSplitAll={() => dispatch({ type: 'splitAll' })}
        onLayout={(layout) => dispatch({ type: 'layout', layout })}
        onBroadcast={() => dispatch({ type: 'toggleBroadcast' })}
        onExitSplit={() => dispatch({ type: 'exitSplit' })}
        onHelp={onHelp}
      />
      <Stage
        tabs={frame.tabs}
        active={frame.active}
        tiled={tiled}
        shape={splitShape(frame)}
        colTracks={frame.split.colTracks}
        rowTracks={frame.split.rowTracks}
        busy={busy}
        mode={mode}
        onTracks={(axis, tracks) => dispatch({ type: 'tracks', axis, tracks })}
        onActivate={activate}
        onRemoveFromSplit={(key) => dispatch({ type: 'removeFromSplit', key })}
        terminal={terminal}
      />
    </main>
  );
}
