import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { inventoryClient, sessionClient, settingsClient, vaultClient } from '../backend';
import type { HostRow, Look, Question, Scope, Trigger } from '../clients/types';
import { CloseSessionDialog, SftpGateDialog, type SftpGate } from '../widgets/dialogs';
import { Header } from '../frame/Header';
import type { HelpTopicKey } from '../frame/HelpDialog';
import { useBusy, useNote, useTick } from '../frame/hooks';
import { closesOnExit, isSettling, lookValue, parseQuickConnect, reconnectDelayMs, reconnects } from '../frame/logic';
import { frameReducer, initialFrame, splitIsUp, splitShape, tiledKeys } from '../frame/reducer';
import { Sidebar } from '../frame/Sidebar';
import { Stage } from '../frame/Stage';
import { StatusBar } from '../frame/StatusBar';
import { TabStrip } from '../frame/TabStrip';
import type { OpenRequest, TabRecord } from '../frame/types';
import { PlaybookQueue } from '../frame/playbookQueue';
import { useSessions } from '../frame/useSessions';
import { HostTree } from '../hosts/HostTree';
import { translate } from '../i18n';
import { appearanceTitle } from '../settings/lists';
import '../workflow/workflow.css';
import { AppearancePopup, HelpDialog, PasteDialog, PromptDialog, SettingsDialog, TerminalView, preloadTerminal } from './onDemand';
import { panels, showWorkflowNav, type PanelContext, type PanelKey } from './panels';
import { usePrefs } from './usePrefs';

const FONT_FAMILY = '"Cascadia Mono","JetBrains Mono",Consolas,monospace';
const FONT_SIZE = 13;
const TRIGGER_NOTE_CHARS = 120;

/** Tab keys t1, t2, … for the life of the page. */
let tabSeq = 0;
const nextTabKey = () => `t${++tabSeq}`;

interface PasteRequest {
  text: string;
  lines: number;
  decide: (yes: boolean) => void;
}

/** The panel on screen; the files panel browses the session of the tab active when it was opened. */
interface OpenPanel {
  key: PanelKey;
  tab?: string;
}

const navPanels = panels.filter((p) => p.nav !== undefined && (!p.workflow || showWorkflowNav));

interface SettingsTarget {
  scope: Scope;
  label: string;
}

interface AppearanceTarget {
  key: string;
  scope: Scope;
  title: string;
  at: { x: number; y: number };
}

/**
 * The one component of the page: tabs and their sessions, the stage, the header, sidebar and status
 * bar around it, and every dialog of the window.
 */
export function AppRoot() {
  const [prefs, changePrefs] = usePrefs();
  const [frame, dispatch] = useReducer(frameReducer, initialFrame);
  const [note, setNote] = useNote();
  const [busy, pulse] = useBusy();
  const [prompts, setPrompts] = useState<Question[]>([]);
  const [paste, setPaste] = useState<PasteRequest | null>(null);
  const [closing, setClosing] = useState<string | null>(null);
  const [helpTopic, setHelpTopic] = useState<HelpTopicKey | null>(null);
  const [gate, setGate] = useState<SftpGate | null>(null);
  const [panel, setPanel] = useState<OpenPanel | null>(null);
  const [settingsTarget, setSettingsTarget] = useState<SettingsTarget | null>(null);
  const [appearance, setAppearance] = useState<AppearanceTarget | null>(null);
  const [triggers, setTriggers] = useState<Trigger[]>([]);
  const [vaultUnlocked, setVaultUnlocked] = useState(false);

  // Read by callbacks that outlive a render (session events, timers).
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const attempts = useRef(new Map<string, number>());
  const playbooks = useRef(new PlaybookQueue());
  /** Tabs whose last recorded state is a "closed" that has not led to a reconnection yet. */
  const unhandledClose = useRef(new Set<string>());
  const reconnectTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const tabOf = (key: string) => frameRef.current.tabs.find((t) => t.key === key);

  const dropReconnect = (key: string) => {
    clearTimeout(reconnectTimers.current.get(key));
    reconnectTimers.current.delete(key);
  };

  const sessions = useSessions({
    onState: (key, state) => {
      if (state !== 'closed') unhandledClose.current.delete(key);
      if (state !== 'open') return;
      attempts.current.set(key, 0);
      playbooks.current.opened(key, sessions.sessionIdOf(key), (id, text) => sessionClient.write(id, text));
    },
    onClosed: (key) => {
      unhandledClose.current.add(key);
      considerReconnect(key, tabOf(key)?.look ?? null);
    },
    onNote: (text) => setNote(text),
    onPrompt: (q) => setPrompts((queue) => [...queue, q]),
  });

  /** Reopens a tab whose session closed, when its look asks for it and attempts remain. */
  function considerReconnect(key: string, look: Look | null) {
    const tab = tabOf(key);
    if (!tab || !unhandledClose.current.has(key)) return;
    // A tab that closes on exit is gone before any reconnection could follow.
    if (closesOnExit('closed', look)) return;
    const made = attempts.current.get(key) ?? 0;
    if (!reconnects('closed', look, made)) return;
    unhandledClose.current.delete(key);
    const n = made + 1;
    attempts.current.set(key, n);
    setNote(`Reconnecting to ${tab.label} — attempt ${n} of ${lookValue(look, 'reconnectAttempts')}…`);
    dropReconnect(key);
    reconnectTimers.current.set(
      key,
      setTimeout(() => {
        reconnectTimers.current.delete(key);
        remountTab(key);
      }, reconnectDelayMs(n)),
    );
  }

  const refreshLook = (key: string, scope: Scope) => {
    settingsClient.appearance(scope).then(
      (look) => {
        if (!tabOf(key)) return;
        dispatch({ type: 'look', key, look });
        if (!lookValue(look, 'autoReconnect')) dropReconnect(key);
        considerReconnect(key, look);
      },
      () => {},
    );
  };

  const remountTab = (key: string) => {
    sessions.unmap(key);
    dispatch({ type: 'remount', key });
  };

  const addTab = (tab: Omit<TabRecord, 'key' | 'look' | 'gen'>): string => {
    const key = nextTabKey();
    sessions.startTab(key);
    dispatch({ type: 'open', tab: { ...tab, key, look: null, gen: 0 } });
    return key;
  };

  const openTab = (r: OpenRequest): string => {
    const scope: Scope = r.hostId > 0 ? { kind: 'host', id: r.hostId } : { kind: 'shell', id: r.hostname };
    const target = r.hostId > 0 ? { hostId: r.hostId } : { protocol: r.protocol };
    const key = addTab({
      label: r.label,
      accent: r.accent ?? null,
      flag: r.flag ?? null,
      admin: r.admin ?? false,
      protocol: r.protocol,
      scope,
      spec: { ...target, host: r.hostname, port: r.port, username: r.username, cols: 80, rows: 24 },
    });
    refreshLook(key, scope);
    return key;
  };

  const quickConnect = (text: string) => {
    const t = parseQuickConnect(text);
    if (!t) return;
    addTab({
      label: t.host,
      accent: null,
      flag: null,
      admin: false,
      protocol: 'ssh',
      scope: { kind: 'global' },
      spec: { host: t.host, port: t.port, username: t.user, cols: 80, rows: 24 },
    });
  };

  const closeTab = useCallback(
    (key: string) => {
      dispatch({ type: 'close', key });
      sessions.forgetTab(key);
      attempts.current.delete(key);
      playbooks.current.forget(key);
      unhandledClose.current.delete(key);
      dropReconnect(key);
    },
    [sessions.forgetTab],
  );

  const requestClose = (key: string) => {
    const tab = tabOf(key);
    if (sessions.infos[key]?.state === 'open' && lookValue(tab?.look, 'warnOnClose') !== false) setClosing(key);
    else closeTab(key);
  };

  /** Opens one tab per host, queues the commands for each and tiles the new tabs. */
  const runPlaybook = (hosts: HostRow[], commands: string[], name: string) => {
    if (hosts.length === 0) return;
    const keys = hosts.map((h) => {
      const key = openTab({ hostId: h.id, label: h.label, hostname: h.hostname, port: h.port, username: h.username, protocol: h.protocol });
      playbooks.current.set(key, commands);
      return key;
    });
    dispatch({ type: 'splitOnly', keys });
    setNote(`${name}: ${hosts.length} session${hosts.length === 1 ? '' : 's'} opening…`);
  };

  /** Writes to the session of the tab that is active now, if it has one. */
  const writeToActive = (text: string) => {
    const active = frameRef.current.active;
    const id = active !== null ? sessions.sessionIdOf(active) : undefined;
    if (id !== undefined) void sessionClient.write(id, text).catch(() => {});
  };

  // Close on exit: an ended session takes its tab when its look says so.
  useEffect(() => {
    for (const tab of frame.tabs) if (closesOnExit(sessions.infos[tab.key]?.state, tab.look)) closeTab(tab.key);
  }, [frame.tabs, sessions.infos, closeTab]);

  const readVault = useCallback(() => {
    vaultClient.status().then(
      (s) => setVaultUnlocked(s.unlocked),
      () => setVaultUnlocked(false),
    );
  }, []);
  const readTriggers = useCallback(() => {
    inventoryClient.triggers().then(setTriggers, () => setTriggers([]));
  }, []);
  useEffect(() => {
    readVault();
    readTriggers();
  }, [readVault, readTriggers]);
  // The first tab's terminal is fetched once the window has drawn: evaluating it beside the first
  // render held up the first paint.
  useEffect(preloadTerminal, []);

  const confirmPaste = useCallback(
    (text: string, lines: number) =>
      new Promise<boolean>((decide) => {
        // A new request replaces the one on screen, whose paste is dropped unanswered.
        setPaste({ text, lines, decide });
      }),
    [],
  );

  const broadcast = useCallback((): string[] | undefined => {
    const f = frameRef.current;
    if (!f.split.broadcast || !splitIsUp(f)) return undefined;
    return tiledKeys(f)
      .map((k) => sessions.sessionIdOf(k))
      .filter((id): id is string => id !== undefined);
  }, [sessions.sessionIdOf]);

  const onBell = (key: string) => {
    const tab = tabOf(key);
    const background = key !== frameRef.current.active || document.visibilityState === 'hidden';
    if (background && lookValue(tab?.look, 'bellTaskbarFlash') !== false) void inventoryClient.flashTaskbar().catch(() => {});
  };

  // While a question or confirmation is up the keys go to it; the terminal takes them back after.
  const modal = prompts.length > 0 || paste !== null || closing !== null;
  const activeTab = frame.tabs.find((t) => t.key === frame.active) ?? null;
  const activeInfo = activeTab ? (sessions.infos[activeTab.key] ?? null) : null;
  useTick(activeTab !== null && isSettling(activeInfo?.state));
  const tiled = tiledKeys(frame);
  const splitUp = tiled.length > 1;
  const activeSessionId = activeTab ? sessions.sessionIdOf(activeTab.key) : undefined;
  const filesTab = panel?.key === 'files' ? panel.tab : undefined;
  const filesSessionId = filesTab !== undefined ? sessions.sessionIdOf(filesTab) : undefined;

  /** Files travel over an open SSH session; any other tab gets the gate's explanation instead. */
  const openSftp = () => {
    const ssh = activeTab?.protocol === 'ssh';
    if (activeTab && ssh && activeSessionId !== undefined && activeInfo?.state === 'open') setPanel({ key: 'files', tab: activeTab.key });
    else setGate({ label: activeTab?.label ?? null, state: activeInfo?.state ?? null, ssh });
  };
  const openPortForwarding = () => {
    if (activeTab && activeTab.scope.kind !== 'global') setSettingsTarget({ scope: activeTab.scope, label: `${activeTab.label} · tunnels` });
    else setSettingsTarget({ scope: { kind: 'global' }, label: 'Global defaults · tunnels' });
    setNote('Search “forward” to find local, remote and SOCKS tunnels.');
  };
  const openPanel = (key: PanelKey) => {
    if (key === 'files') openSftp();
    else if (key === 'forwarding') openPortForwarding();
    else setPanel({ key });
  };

  const panelContext: PanelContext = {
    close: () => setPanel(null),
    activeSessionId,
    writeToActive,
    runPlaybook,
    readTriggers,
    readVault,
    files: filesTab !== undefined && filesSessionId !== undefined ? { sessionId: filesSessionId, label: tabOf(filesTab)?.label || 'Remote' } : null,
  };
  const shown = panels.find((p) => p.key === panel?.key);
  const shownProps = shown?.props?.(panelContext);

  return (
    <div className="app">
      <Header
        prefs={prefs}
        onPrefs={changePrefs}
        onQuickConnect={quickConnect}
        onSettings={() => setSettingsTarget({ scope: { kind: 'global' }, label: 'Global defaults' })}
      />
      <div className="body">
        <Sidebar
          items={navPanels.map((p) => ({ key: p.key, label: p.translated ? translate(p.nav!) : p.nav!, title: p.title }))}
          onOpen={openPanel}
        >
          <HostTree onOpen={openTab} onSettings={(scope, label) => setSettingsTarget({ scope, label })} />
        </Sidebar>
        <main>
          <TabStrip
            tabs={frame.tabs}
            active={frame.active}
            tiled={tiled}
            split={frame.split}
            onActivate={(key) => dispatch({ type: 'activate', key })}
            onClose={requestClose}
            onLook={(key, at) => {
              const tab = tabOf(key);
              if (tab) setAppearance({ key, scope: tab.scope, title: appearanceTitle(tab.scope, tab.label), at });
            }}
            onSplitAll={() => dispatch({ type: 'splitAll' })}
            onLayout={(layout) => dispatch({ type: 'layout', layout })}
            onBroadcast={() => dispatch({ type: 'toggleBroadcast' })}
            onExitSplit={() => dispatch({ type: 'exitSplit' })}
            onHelp={() => setHelpTopic('split')}
          />
          <Stage
            tabs={frame.tabs}
            active={frame.active}
            tiled={tiled}
            shape={splitShape(frame)}
            colTracks={frame.split.colTracks}
            rowTracks={frame.split.rowTracks}
            busy={busy}
            mode={prefs.mode}
            onTracks={(axis, tracks) => dispatch({ type: 'tracks', axis, tracks })}
            onActivate={(key) => dispatch({ type: 'activate', key })}
            onRemoveFromSplit={(key) => dispatch({ type: 'removeFromSplit', key })}
            terminal={(tab) => (
              <TerminalView
                spec={tab.spec}
                theme={prefs.mode === 'dark' ? 'Qarn Dark' : 'Qarn Light'}
                fontFamily={FONT_FAMILY}
                fontSize={FONT_SIZE}
                look={tab.look}
                triggers={triggers}
                focused={tab.key === frame.active && !modal}
                onActivity={pulse}
                onSession={(r) => sessions.report(tab.key, r)}
                onTitle={(label) => dispatch({ type: 'label', key: tab.key, label })}
                onBell={() => onBell(tab.key)}
                onTrigger={(rule, line) => setNote(`${rule.name}: ${line.slice(0, TRIGGER_NOTE_CHARS)}`)}
                broadcast={broadcast}
                confirmPaste={confirmPaste}
                // A session that could not be opened ends like one that closed, so close on exit and reconnection apply.
                onExit={() => sessions.applySessionState(tab.key, 'closed')}
              />
            )}
          />
        </main>
      </div>
      <StatusBar
        tab={activeTab}
        info={activeInfo}
        startMs={activeTab ? sessions.starts.get(activeTab.key) : undefined}
        nowMs={performance.now()}
        note={note}
        tabCount={frame.tabs.length}
        broadcastingTo={frame.split.broadcast && splitUp ? tiled.length : 0}
        vaultUnlocked={vaultUnlocked}
        onVault={() => openPanel('vault')}
      />
      {prompts.length > 0 && <PromptDialog request={prompts[0]} onDone={() => setPrompts((q) => q.slice(1))} />}
      {paste && (
        <PasteDialog
          text={paste.text}
          lines={paste.lines}
          onAnswer={(yes) => {
            paste.decide(yes);
            setPaste(null);
          }}
        />
      )}
      {closing !== null && (
        <CloseSessionDialog
          label={tabOf(closing)?.label ?? ''}
          onKeep={() => setClosing(null)}
          onClose={() => {
            closeTab(closing);
            setClosing(null);
          }}
        />
      )}
      {gate && <SftpGateDialog gate={gate} onClose={() => setGate(null)} />}
      {helpTopic && <HelpDialog topic={helpTopic} onClose={() => setHelpTopic(null)} />}
      {shown?.Component && shownProps && <shown.Component {...shownProps} />}
      {appearance && (
        <AppearancePopup
          key={appearance.key}
          scope={appearance.scope}
          title={appearance.title}
          at={appearance.at}
          onApplied={() => refreshLook(appearance.key, appearance.scope)}
          onClose={() => setAppearance(null)}
        />
      )}
      {settingsTarget && (
        <SettingsDialog scope={settingsTarget.scope} scopeLabel={settingsTarget.label} onClose={() => setSettingsTarget(null)} />
      )}
    </div>
  );
}
