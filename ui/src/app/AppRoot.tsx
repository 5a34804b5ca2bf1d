import { useCallback, useEffect, useState } from 'react';
import { inventoryClient, vaultClient } from '../backend';
import type { Trigger } from '../clients/types';
import { Header } from '../frame/Header';
import { useBusy, useNote, useTick } from '../frame/hooks';
import { isSettling } from '../frame/logic';
import { splitIsUp, tiledKeys } from '../frame/reducer';
import { Sidebar } from '../frame/Sidebar';
import { StatusBar } from '../frame/StatusBar';
import { HostTree } from '../hosts/HostTree';
import { translate } from '../i18n';
import { appearanceTitle } from '../settings/lists';
import '../workflow/workflow.css';
import { AppDialogs, useDialogs } from './AppDialogs';
import { preloadTerminal } from './onDemand';
import { panels, showWorkflowNav, type PanelContext, type PanelKey } from './panels';
import { bellFlashes, filesOrGate, forwardingTarget } from './tabRequests';
import { usePrefs } from './usePrefs';
import { useTabs } from './useTabs';
import { Workspace } from './Workspace';

const TRIGGER_NOTE_CHARS = 120;
const navPanels = panels.filter((p) => p.nav !== undefined && (!p.workflow || showWorkflowNav));

/**
 * The one component of the page: tabs and their sessions, the stage, the header, sidebar and status
 * bar around it, and every dialog of the window.
 */
export function AppRoot() {
  const [prefs, changePrefs] = usePrefs();
  const [note, setNote] = useNote();
  const [busy, pulse] = useBusy();
  const { dialogs, setDialogs, show, ask, confirmPaste } = useDialogs();
  /** The panel on screen; the files panel browses the session of the tab active when it was opened. */
  const [panel, setPanel] = useState<{ key: PanelKey; tab?: string } | null>(null);
  const [triggers, setTriggers] = useState<Trigger[]>([]);
  const [vaultUnlocked, setVaultUnlocked] = useState(false);
  const tabs = useTabs({ note: setNote, prompt: ask, confirmClose: (key) => show({ closing: key }) });
  const { frame, dispatch, frameRef, tabOf, sessions } = tabs;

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

  const activeTab = frame.tabs.find((t) => t.key === frame.active) ?? null;
  const activeInfo = activeTab ? (sessions.infos[activeTab.key] ?? null) : null;
  useTick(activeTab !== null && isSettling(activeInfo?.state));
  const tiled = tiledKeys(frame);
  const activeSessionId = activeTab ? sessions.sessionIdOf(activeTab.key) : undefined;
  const filesTab = panel?.key === 'files' ? panel.tab : undefined;
  const filesSessionId = filesTab !== undefined ? sessions.sessionIdOf(filesTab) : undefined;

  const openPanel = (key: PanelKey) => {
    if (key === 'files') {
      const route = filesOrGate(activeTab, activeSessionId, activeInfo?.state);
      if ('files' in route) setPanel({ key: 'files', tab: route.files });
      else show({ gate: route.gate });
    } else if (key === 'forwarding') {
      show({ settings: forwardingTarget(activeTab) });
      setNote('Search “forward” to find local, remote and SOCKS tunnels.');
    } else setPanel({ key });
  };

  const panelContext: PanelContext = {
    close: () => setPanel(null),
    activeSessionId,
    writeToActive: tabs.writeToActive,
    runPlaybook: tabs.runPlaybook,
    readTriggers,
    readVault,
    files: filesTab !== undefined && filesSessionId !== undefined ? { sessionId: filesSessionId, label: tabOf(filesTab)?.label || 'Remote' } : null,
  };
  const shown = panels.find((p) => p.key === panel?.key);
  const shownProps = shown?.props?.(panelContext);

  return (
    <div className="app">
      <Header prefs={prefs} onPrefs={changePrefs} onQuickConnect={tabs.quickConnect} onSettings={() => show({ settings: { scope: { kind: 'global' }, label: 'Global defaults' } })} />
      <div className="body">
        <Sidebar items={navPanels.map((p) => ({ key: p.key, label: p.translated ? translate(p.nav!) : p.nav!, title: p.title }))} onOpen={openPanel}>
          <HostTree onOpen={tabs.openTab} onSettings={(scope, label) => show({ settings: { scope, label } })} />
        </Sidebar>
        <Workspace
          frame={frame}
          dispatch={dispatch}
          mode={prefs.mode}
          busy={busy}
          onClose={tabs.requestClose}
          onLook={(key, at) => {
            const tab = tabOf(key);
            if (tab) show({ appearance: { key, scope: tab.scope, title: appearanceTitle(tab.scope, tab.label), at } });
          }}
          onHelp={() => show({ help: 'split' })}
          wiring={{
            triggers,
            onActivity: pulse,
            session: (key) => sessions.list.get(key)!,
            onBell: (key) => {
              if (bellFlashes(key, tabOf(key), frameRef.current.active, document.visibilityState === 'hidden')) void inventoryClient.flashTaskbar().catch(() => {});
            },
            onTrigger: (rule, line) => setNote(`${rule.name}: ${line.slice(0, TRIGGER_NOTE_CHARS)}`),
            broadcast: tabs.broadcast,
            confirmPaste,
          }}
        />
      </div>
      <StatusBar
        tab={activeTab}
        info={activeInfo}
        startMs={activeTab ? sessions.list.get(activeTab.key)?.startMs : undefined}
        nowMs={performance.now()}
        note={note}
        tabCount={frame.tabs.length}
        broadcastingTo={frame.split.broadcast && splitIsUp(frame) ? tiled.length : 0}
        vaultUnlocked={vaultUnlocked}
        onVault={() => openPanel('vault')}
      />
      <AppDialogs
        dialogs={dialogs}
        setDialogs={setDialogs}
        labelOf={(key) => tabOf(key)?.label ?? ''}
        closeTab={tabs.closeTab}
        lookApplied={tabs.refreshLook}
        panel={shown?.Component && shownProps && <shown.Component {...shownProps} />}
      />
    </div>
  );
}
