// The frame: sidebar, top bar with the page title, the identity gate, the leave notice and
// dialog, and the active view.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { client, type UpdateCheckResult } from "../client";
import { t, useLanguage } from "../i18n";
import { useSubscription } from "../lib/hooks";
import { readSidebarCollapsed, storeSidebarCollapsed } from "../settings";
import { VIEWS } from "../views";
import { FrameContext, type FrameApi, type UpdateCheckState, type ViewId, VIEW_IDS, updateAvailable } from "./context";
import { IdentityGate, useIdentity } from "./IdentityGate";
import { LeaveDialog } from "./LeaveDialog";
import { gateHidden } from "./identity.reducer";
import { decideLeave, type GuardAnswer, type LeaveKind } from "./leave.logic";

export const BUSY_NOTICE_MS = 5000;

const NAV_KEY: Readonly<Record<ViewId, string>> = {
  router: "router",
  agents: "agents",
  "api-keys": "apiKeys",
  usage: "usage",
  images: "images",
  logs: "logs",
  settings: "settings",
};

interface PendingLeave {
  kind: LeaveKind;
  confirm: () => void;
  cancel: () => void;
  // Taken before the page behind the dialog turns inert, which takes the focus away.
  opener: HTMLElement | null;
}

const ignore = () => {};

function useUpdateCheck(): [UpdateCheckState, () => void] {
  const [state, setState] = useState<UpdateCheckState>({ checking: false, result: null, failed: false });
  const generation = useRef(0);
  const check = useCallback(() => {
    const n = ++generation.current;
    setState((s) => ({ ...s, checking: true }));
    client.updateCheck().then(
      (result: UpdateCheckResult) => n === generation.current && setState({ checking: false, result, failed: false }),
      // The failure is the kept result: an earlier release found must not hide it.
      () => n === generation.current && setState({ checking: false, result: null, failed: true }),
    );
  }, []);
  useEffect(check, [check]);
  return [state, check];
}

export function App() {
  useLanguage();
  const [view, setView] = useState<ViewId>("router");
  const [collapsed, setCollapsed] = useState(readSidebarCollapsed);
  const [busyNotice, setBusyNotice] = useState(false);
  const [dialog, setDialog] = useState<PendingLeave | null>(null);
  const [draftDirty, setDraftDirty] = useState(false);
  const [update, recheckUpdate] = useUpdateCheck();
  const identity = useIdentity();

  const viewRef = useRef(view);
  viewRef.current = view;
  const dialogRef = useRef<PendingLeave | null>(null);
  const guardRef = useRef<(() => GuardAnswer) | null>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const titleRef = useRef<HTMLHeadingElement>(null);
  const navigated = useRef(false);

  const openDialog = (pending: PendingLeave | null) => {
    dialogRef.current = pending;
    setDialog(pending);
  };

  const showBusy = () => {
    clearTimeout(noticeTimer.current);
    setBusyNotice(true);
    noticeTimer.current = setTimeout(() => setBusyNotice(false), BUSY_NOTICE_MS);
  };
  const clearBusy = () => {
    clearTimeout(noticeTimer.current);
    setBusyNotice(false);
  };
  useEffect(() => () => clearTimeout(noticeTimer.current), []);

  const requestLeave = useCallback((kind: LeaveKind, confirm: () => void, cancel: () => void) => {
    const decision = decideLeave(dialogRef.current?.kind ?? null, kind, () => guardRef.current?.() ?? "allow");
    switch (decision) {
      case "ignore":
        return;
      case "refuse":
        cancel();
        return;
      case "block":
        showBusy();
        cancel();
        return;
      case "allow":
        clearBusy();
        confirm();
        return;
      case "confirm":
        openDialog({
          kind,
          confirm,
          cancel,
          opener: document.activeElement instanceof HTMLElement ? document.activeElement : null,
        });
    }
  }, []);

  const navigate = useCallback(
    (next: ViewId) => {
      if (next === viewRef.current) return;
      requestLeave(
        "navigation",
        () => {
          navigated.current = true;
          // The view left takes its unsaved draft with it.
          setDraftDirty(false);
          setView(next);
        },
        ignore,
      );
    },
    [requestLeave],
  );

  useSubscription(client.onQuitRequested, () =>
    requestLeave(
      "quit",
      () => void client.resolveQuit(true).catch(ignore),
      () => void client.resolveQuit(false).catch(ignore),
    ),
  );

  // The back end reads the draft flag when a quit is asked for: it is sent before the next paint.
  const sentDirty = useRef(false);
  useLayoutEffect(() => {
    if (sentDirty.current === draftDirty) return;
    sentDirty.current = draftDirty;
    client.setAgentDraftDirty(draftDirty).catch(ignore);
  }, [draftDirty]);
  useEffect(
    () => () => {
      if (sentDirty.current) client.setAgentDraftDirty(false).catch(ignore);
    },
    [],
  );

  useEffect(() => {
    const report = () => client.setWindowVisibility(document.visibilityState === "visible").catch(ignore);
    report();
    document.addEventListener("visibilitychange", report);
    return () => document.removeEventListener("visibilitychange", report);
  }, []);

  useLayoutEffect(() => {
    if (!navigated.current) return;
    navigated.current = false;
    titleRef.current?.focus();
  }, [view]);

  const toggleSidebar = () => {
    setCollapsed((was) => {
      storeSidebarCollapsed(!was);
      return !was;
    });
  };

  const api: FrameApi = useMemo(
    () => ({
      view,
      navigate,
      setLeaveGuard: (guard) => {
        guardRef.current = guard;
      },
      setDraftDirty,
      update,
      recheckUpdate,
    }),
    [view, navigate, update, recheckUpdate],
  );

  const gateOpen = !gateHidden(identity.state);
  const View = VIEWS[view];
  const badge = updateAvailable(update);
  const key = NAV_KEY[view];

  return (
    <FrameContext.Provider value={api}>
      <div class={`app${collapsed ? " collapsed" : ""}${gateOpen ? " behind-gate" : ""}`} inert={gateOpen || dialog !== null}>
        <aside class="sidebar">
          <button type="button" class="brand" onClick={() => navigate("router")}>
            <span class="brand-mark" aria-hidden="true">
              HR
            </span>
            <span class="brand-text">
              <span class="brand-name">HalverineRouter</span>
              <span class="brand-subtitle">{t("app.controlDesk")}</span>
            </span>
            <span class="visually-hidden">{t("app.homeAria")}</span>
          </button>
          <nav class="nav" aria-label={t("app.navigationAria")}>
            {VIEW_IDS.map((id) => {
              const navKey = NAV_KEY[id];
              const withBadge = id === "settings" && badge;
              return (
                <button
                  key={id}
                  type="button"
                  class="nav-item"
                  data-view={id}
                  aria-current={id === view ? "page" : undefined}
                  onClick={() => navigate(id)}
                >
                  <span class="nav-label">{t(`nav.${navKey}`)}</span>
                  <span class="nav-short" aria-hidden="true">
                    {t(`nav.${navKey}Short`)}
                  </span>
                  {withBadge && (
                    <>
                      <span class="visually-hidden">{t("app.updateBadgeAria")}</span>
                      <span class="badge" aria-hidden="true">
                        1
                      </span>
                    </>
                  )}
                </button>
              );
            })}
          </nav>
          <button type="button" class="sidebar-toggle" aria-expanded={!collapsed} onClick={toggleSidebar}>
            <span class="nav-label">{collapsed ? t("app.sidebarExpand") : t("app.sidebarCollapse")}</span>
            <span class="nav-short" aria-hidden="true">
              {collapsed ? t("app.sidebarExpandShort") : "‹"}
            </span>
          </button>
          <footer class="sidebar-footer">
            <span>{t("app.localMode")}</span>
            <span>{t("app.safeControlPlane")}</span>
          </footer>
        </aside>
        <div class="main">
          <header class="topbar">
            <h1 ref={titleRef} class="page-title" tabIndex={-1}>
              {t(`section.${key}.title`)}
            </h1>
          </header>
          {busyNotice && (
            <p class="notice leave-notice" role="status">
              {t("agents.leave.busy")}
            </p>
          )}
          <main class="view" data-view={view}>
            <View key={view} />
          </main>
        </div>
      </div>
      <IdentityGate identity={identity} />
      {dialog && (
        <LeaveDialog
          opener={dialog.opener}
          onCancel={() => {
            openDialog(null);
            dialog.cancel();
          }}
          onConfirm={() => {
            openDialog(null);
            dialog.confirm();
          }}
        />
      )}
    </FrameContext.Provider>
  );
}
