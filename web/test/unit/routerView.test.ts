import { test } from "node:test";
import assert from "node:assert/strict";
import {
  buttons,
  displayState,
  healthStaleAt,
  healthValue,
  initialRouterState,
  localAddress,
  parsePortField,
  present,
  relayFailing,
  routerReducer,
  type RouterViewState,
} from "../../src/views/router/router.logic";
import type { PollSnapshot } from "../../src/views/router/records";
import { categorize, failureGuidance } from "../../src/views/router/guidance";
import { shellQuote, stopCommand, terminationErrorKey, validateInspection } from "../../src/views/router/occupant";

const id = (s: string) => s;
const snap = (revision: number, over: Partial<PollSnapshot> = {}): PollSnapshot => ({
  revision,
  status: null,
  health: null,
  health_stale: false,
  status_error: null,
  health_error: null,
  release_observation: null,
  ...over,
});
const feed = (s: RouterViewState, ...snaps: PollSnapshot[]) =>
  snaps.reduce((acc, sn) => routerReducer(acc, { type: "snapshot", snapshot: sn, now: 0, redact: id }), s);

test("snapshots with a revision not above the last one change nothing", () => {
  const a = feed(initialRouterState, snap(5, { status: { state: "desktop_owned", owner: "desktop" } }));
  for (const r of [5, 4, 0]) {
    const b = feed(a, snap(r, { status: { state: "absent" } }));
    assert.equal(b, a);
  }
  assert.equal(feed(a, snap(6, { status: { state: "absent" } })).status?.state, "absent");
});

test("health turns stale 30,001 ms after it was checked, not at 30,000", () => {
  const health = { status: "ok", checked_at: "2026-01-01T00:00:00.000Z" };
  const t0 = Date.parse(health.checked_at);
  assert.equal(healthValue(health, false, t0 + 30_000), "healthy");
  assert.equal(healthValue(health, false, t0 + 30_001), "stale");
  assert.equal(healthStaleAt(health), t0 + 30_001);
  const table: [string, string, boolean, string][] = [
    ["ok", health.checked_at, true, "checking"],
    ["unknown", health.checked_at, false, "unknown"],
    ["failing", health.checked_at, false, "degraded"],
    ["ok", "not a time", false, "stale"],
  ];
  for (const [status, at, retrying, want] of table)
    assert.equal(healthValue({ status, checked_at: at }, retrying, t0), want, `${status} ${at}`);
  assert.equal(healthValue(null, false, t0), "unknown");
});

test("display state follows the first rule that applies", () => {
  const base = initialRouterState;
  const table: [Partial<RouterViewState>, string, string][] = [
    [{ running: "start", startFailed: true }, "healthy", "starting"],
    [{ running: "stop" }, "healthy", "stopping"],
    [{ reinstall: true, startFailed: true }, "unknown", "reinstall"],
    [{ startFailed: true, status: { state: "desktop_owned" } }, "healthy", "failed"],
    [{ status: { state: "stale" } }, "unknown", "failed"],
    [{ loadFailed: true, status: { state: "unknown_occupant" } }, "unknown", "occupied"],
    [{ loadFailed: true, status: { state: "legacy_managed" } }, "unknown", "legacy"],
    [{ loadFailed: true, status: { state: "desktop_owned" } }, "healthy", "unavailable"],
    [{ status: { state: "desktop_owned" } }, "healthy", "healthy"],
    [{ status: { state: "desktop_owned" } }, "stale", "degraded"],
    [{ status: { state: "external_compatible" } }, "healthy", "external"],
    [{ status: { state: "external_compatible" } }, "unknown", "degraded"],
    [{ status: { state: "degraded" } }, "healthy", "degraded"],
    [{ status: { state: "absent" } }, "unknown", "not-started"],
    [{}, "unknown", "not-started"],
  ];
  for (const [over, health, want] of table)
    assert.equal(displayState({ ...base, ...over }, health as never), want, JSON.stringify(over));
});

test("a degraded display over a running router shows the stale or pending overlay", () => {
  const owned = { ...initialRouterState, status: { state: "desktop_owned" } };
  assert.equal(present(owned, "stale").textKey, "stale");
  assert.equal(present(owned, "unknown").textKey, "pending");
  assert.equal(present(owned, "unknown").processSignalKey, "router.state.healthy.signal");
  const ext = { ...initialRouterState, status: { state: "external_compatible" } };
  assert.equal(present(ext, "stale").processSignalKey, "router.state.external.signal");
  const degraded = { ...initialRouterState, status: { state: "degraded" } };
  assert.equal(present(degraded, "stale").textKey, "degraded");
});

test("a failed start: degraded routers are not errors, missing sidecars ask for reinstall", () => {
  const running = { ...initialRouterState, status: { state: "degraded" } };
  assert.equal(routerReducer(running, { type: "startFailed", code: "ROUTER_DEGRADED" }).error, null);
  const idle = { ...initialRouterState, status: { state: "absent" } };
  assert.equal(routerReducer(idle, { type: "startFailed", code: "ROUTER_DEGRADED" }).startFailed, true);
  assert.equal(routerReducer(idle, { type: "startFailed", code: "SIDECAR_MISSING" }).reinstall, true);
});

test("whether a snapshot says the relay check fails while the router runs", () => {
  const health = (status: string) => ({ status, checked_at: "2026-12-12T10:00:00Z" });
  const cases: [string, Partial<PollSnapshot>, boolean][] = [
    ["degraded", { status: { state: "degraded" } }, true],
    ["running, health error", { status: { state: "desktop_owned" }, health_error: { code: "HEALTH_FAILED" } }, true],
    ["running, relay check failed", { status: { state: "external_compatible" }, health: health("upstream_unreachable") }, true],
    ["running, healthy", { status: { state: "desktop_owned" }, health: health("ok") }, false],
    ["running, not checked yet", { status: { state: "desktop_owned" }, health: health("unknown") }, false],
    ["running, no health", { status: { state: "desktop_owned" } }, false],
    ["not running", { status: { state: "absent" }, health_error: { code: "HEALTH_FAILED" } }, false],
    ["no status", {}, false],
  ];
  for (const [name, over, want] of cases) assert.equal(relayFailing(snap(1, over as Partial<PollSnapshot>)), want, name);
  assert.equal(relayFailing(null), false);
});

test("a later snapshot without a status error clears the start-failed mark in any state", () => {
  // A start refused with an error the manager does not record leaves the status as it was.
  // state of the later snapshot, the state shown, the error line still shown
  const cases: [string, string, string | null][] = [
    ["absent", "not-started", "start"],
    ["desktop_owned", "healthy", null],
    ["start_failed", "failed", "start"],
  ];
  for (const [state, shown, error] of cases) {
    const failed = routerReducer(feed(initialRouterState, snap(1, { status: { state: "absent" } })), {
      type: "startFailed",
      code: "OPERATION_IN_PROGRESS",
    });
    assert.equal(displayState(failed, "unknown"), "failed");
    const later = feed(failed, snap(2, { status: { state } }));
    assert.equal(later.startFailed, false, state);
    assert.equal(displayState(later, "healthy"), shown, state);
    // The start error's line goes only with a running state.
    assert.equal(later.error?.kind ?? null, error, state);
  }
  // A snapshot that carries a status error keeps the mark.
  const failed = routerReducer(initialRouterState, { type: "startFailed", code: "OPERATION_IN_PROGRESS" });
  const errored = feed(failed, snap(1, { status: { state: "absent" }, status_error: { code: "MANAGER_UNAVAILABLE" } }));
  assert.equal(errored.startFailed, true);
});

test("status errors mark load failures with the redacted code and stage", () => {
  const s = feed(
    initialRouterState,
    snap(1, { status: { state: "absent" }, status_error: { code: "MANAGER_UNAVAILABLE", stage: "spawn" } }),
  );
  assert.equal(s.loadFailed, true);
  assert.deepEqual(s.error, { kind: "load", code: "MANAGER_UNAVAILABLE / spawn" });
  assert.equal(s.status?.manager_stage, "spawn");
  const cleared = feed(s, snap(2, { status: { state: "absent" } }));
  assert.equal(cleared.loadFailed, false);
  assert.equal(cleared.error, null);
  const sidecar = feed(initialRouterState, snap(1, { status_error: { code: "SIDECAR_INVALID" } }));
  assert.equal(sidecar.reinstall, true);
});

test("the occupant is inspected when the state becomes unknown_occupant or a new reoccupation arrives", () => {
  const occ = { state: "unknown_occupant" };
  let s = feed(initialRouterState, snap(1, { status: occ }));
  assert.equal(s.inspectRequest, 1);
  s = feed(s, snap(2, { status: occ }));
  assert.equal(s.inspectRequest, 1);
  s = routerReducer(s, { type: "terminated", pid: 42 });
  s = feed(s, snap(3, { status: occ, release_observation: { state: "reoccupied" } }));
  assert.equal(s.inspectRequest, 2);
  assert.equal(routerReducer(s, { type: "inspected", pid: 42 }).verdict, "termination-ineffective");
  assert.equal(routerReducer(s, { type: "inspected", pid: 43 }).verdict, "replacement");
  s = feed(s, snap(4, { status: occ, release_observation: { state: "released" } }));
  assert.equal(s.terminatedPid, null);
});

test("local address: loopback from the status, else the configuration, else the default", () => {
  const listen = { listen_addr: "127.0.0.1:20000", factory_default: "127.0.0.1:19099", overridden: true };
  const table: [string | undefined, string][] = [
    ["http://127.0.0.1:19100/v1", "127.0.0.1:19100"],
    ["HTTPS://127.0.0.1:8080", "127.0.0.1:8080"],
    [" 127.0.0.1:65535 ", "127.0.0.1:65535"],
    ["127.0.0.1:065535", "127.0.0.1:20000"],
    ["127.0.0.1:65536", "127.0.0.1:20000"],
    ["0.0.0.0:19099", "127.0.0.1:20000"],
    [undefined, "127.0.0.1:20000"],
  ];
  for (const [addr, want] of table)
    assert.equal(localAddress(addr === undefined ? { state: "absent" } : { state: "absent", listen_addr: addr }, listen), want);
  assert.equal(localAddress(null, { ...listen, listen_addr: "bad" }), "127.0.0.1:19099");
});

test("buttons follow the display state, the owner and what runs", () => {
  const owned = { ...initialRouterState, status: { state: "desktop_owned", owner: "desktop" } };
  assert.deepEqual(buttons(owned, "healthy"), { start: false, stop: true, retryHealth: true });
  assert.deepEqual(buttons({ ...owned, running: "health" }, "healthy"), { start: false, stop: false, retryHealth: false });
  const ext = { ...initialRouterState, status: { state: "external_compatible", owner: "other" } };
  assert.deepEqual(buttons(ext, "external"), { start: false, stop: false, retryHealth: true });
  assert.equal(buttons({ ...initialRouterState, reinstall: true }, "not-started").start, false);
  assert.equal(buttons({ ...initialRouterState, running: "listen" }, "failed").start, false);
});

test("port field: 1 to 5 digits, 1 to 65535 after trimming", () => {
  const table: [string, number | null][] = [
    ["080", 80],
    [" 19100 ", 19100],
    ["65535", 65535],
    ["0", null],
    ["65536", null],
    ["000001", null],
    ["", null],
    ["8O", null],
    ["-1", null],
    ["1e3", null],
  ];
  for (const [text, want] of table) assert.equal(parsePortField(text), want, text);
});

test("failure guidance categories", () => {
  const table: [string[], string][] = [
    [["stage=spawn reason=listen_failed listen_refusal=access_denied"], "local-port-reserved"],
    [["listen_refusal=access_denied", "reason=listen_failed"], "local-port-reserved"],
    [["reason=upstream_probe_failed", "reason=tls_material_invalid"], "credentials"],
    [["reason=tls_material_invalid stage=log_open"], "credentials"],
    [["stage=log_open reason=unknown_thing"], "log-storage"],
    [["stage=readiness stage=spawn"], "readiness"],
    [["stage=Readiness stage=spawn"], "spawn"],
    [["xstage=spawn"], "internal"],
    [["stage=protocol_parse"], "protocol-parse"],
    [["router exited unexpectedly"], "unexpected-exit"],
    [["stage=spawn,", "nothing"], "internal"],
    [["reason=listen_failed;"], "internal"],
  ];
  for (const [lines, want] of table) assert.equal(categorize(lines), want, lines.join(" | "));
});

test("failure guidance reads the last error, else stage and code, and the last 20 lines", () => {
  const logs = Array.from({ length: 25 }, (_, i) => `line ${i}`);
  const g = failureGuidance({ state: "start_failed", recent_logs: [...logs.slice(0, 4), "reason=config_invalid", ...logs] }, id);
  assert.equal(g?.lastError, "stage= code=");
  assert.equal(g?.recent.length, 20);
  assert.equal(g?.category, "internal");
  const m = failureGuidance({ state: "absent", manager_stage: "handshake", manager_code: "X" }, id);
  assert.equal(m?.lastError, "stage=handshake code=X");
  assert.equal(m?.category, "handshake");
  assert.equal(failureGuidance({ state: "absent" }, id), null);
});

const listen = "127.0.0.1:19099";
const force = {
  pid: 4242,
  verification_mode: "verified_identity",
  process_name: "nginx",
  executable: "/usr/sbin/nginx",
  listen_addr: listen,
  recovery: { action: "force_terminate" },
  confirmation_token: "tok",
  expires_at: "2026-12-12T22:30:00Z",
};
const manual = {
  pid: 7,
  verification_mode: "verified_identity",
  process_name: "svc",
  executable: "/usr/bin/svc",
  listen_addr: listen,
  recovery: { action: "manual_stop_required", reason: "service_managed" },
  supervisor: { kind: "systemd_user", scope: "user", identifiers: ["a.service", "b@x.service"] },
};

test("occupant inspections are accepted only when well-formed for the address", () => {
  const ok: object[] = [
    force,
    { ...force, expires_at: "2024-02-29T23:59:59.123+08:00" },
    { ...force, verification_mode: "windows_pid_only", process_name: undefined, executable: undefined },
    manual,
    { ...manual, supervisor: { kind: "windows_service", scope: "system", identifiers: ["My Service"] } },
    { ...manual, supervisor: { kind: "systemd_system", scope: "system", identifiers: ["a\\x2db.service"] } },
    { pid: 1, verification_mode: "verified_identity", listen_addr: listen, recovery: { action: "manual_stop_required", reason: "different_user" } },
    { ...force, recovery: { action: "unavailable", reason: "protected_process" }, confirmation_token: undefined, expires_at: undefined },
  ];
  for (const raw of ok) assert.notEqual(validateInspection(JSON.parse(JSON.stringify(raw)), listen), null, JSON.stringify(raw));
  const bad: [string, object][] = [
    ["pid 0", { ...force, pid: 0 }],
    ["pid too large", { ...force, pid: 4294967296 }],
    ["pid fraction", { ...force, pid: 1.5 }],
    ["other address", { ...force, listen_addr: "127.0.0.1:19100" }],
    ["blank token", { ...force, confirmation_token: " " }],
    ["seconds 60", { ...force, expires_at: "2026-12-12T22:30:60Z" }],
    ["no calendar date", { ...force, expires_at: "2023-02-29T00:00:00Z" }],
    ["no zone", { ...force, expires_at: "2026-12-12T22:30:00" }],
    ["extra key", { ...force, note: "x" }],
    ["force with reason", { ...force, recovery: { action: "force_terminate", reason: "service_managed" } }],
    ["blank name", { ...force, process_name: "  " }],
    ["only executable", { ...force, process_name: undefined }],
    ["absent names without different_user", { ...manual, process_name: undefined, executable: undefined }],
    ["bad reason", { ...manual, recovery: { action: "manual_stop_required", reason: "protected_process" } }],
    ["wrong scope", { ...manual, supervisor: { kind: "systemd_user", scope: "system", identifiers: ["a.service"] } }],
    ["unordered", { ...manual, supervisor: { kind: "systemd_user", scope: "user", identifiers: ["b.service", "a.service"] } }],
    ["duplicate", { ...manual, supervisor: { kind: "systemd_user", scope: "user", identifiers: ["a.service", "a.service"] } }],
    ["no suffix", { ...manual, supervisor: { kind: "systemd_user", scope: "user", identifiers: ["a"] } }],
    ["at first", { ...manual, supervisor: { kind: "systemd_user", scope: "user", identifiers: ["@a.service"] } }],
    ["two ats", { ...manual, supervisor: { kind: "systemd_user", scope: "user", identifiers: ["a@b@c.service"] } }],
    ["space in unit", { ...manual, supervisor: { kind: "systemd_user", scope: "user", identifiers: ["a b.service"] } }],
    ["17 identifiers", { ...manual, supervisor: { kind: "systemd_user", scope: "user", identifiers: Array.from({ length: 17 }, (_, i) => `u${String(i).padStart(2, "0")}.service`) } }],
    ["windows slash", { ...manual, supervisor: { kind: "windows_service", scope: "system", identifiers: ["a/b"] } }],
    ["windows quote", { ...manual, supervisor: { kind: "windows_service", scope: "system", identifiers: ['a"b'] } }],
    ["supervisor without service_managed", { ...manual, recovery: { action: "manual_stop_required", reason: "insufficient_privilege" } }],
    ["unknown action", { ...force, recovery: { action: "kill" } }],
  ];
  for (const [name, raw] of bad) assert.equal(validateInspection(JSON.parse(JSON.stringify(raw)), listen), null, name);
});

test("stop commands quote their identifiers", () => {
  const table: [string, string, string][] = [
    ["windows_service", "My Svc", "sc.exe stop 'My Svc'"],
    ["windows_service", "O'Brien", "sc.exe stop 'O''Brien'"],
    ["systemd_user", "a.service", "systemctl --user stop -- a.service"],
    ["systemd_user", "a\\x2db.service", "systemctl --user stop -- 'a\\x2db.service'"],
    ["systemd_system", "-x.service", "sudo systemctl stop -- -x.service"],
  ];
  for (const [kind, unit, want] of table) assert.equal(stopCommand(kind, unit), want);
  assert.equal(shellQuote("it's"), `'it'\\''s'`);
  assert.equal(shellQuote("$(rm -rf)"), `'$(rm -rf)'`);
});

test("termination failures map to their texts", () => {
  const table: [string | undefined, string][] = [
    ["OCCUPANT_NOT_OWNED", "not-owned"],
    ["OCCUPANT_NOT_FOUND", "changed"],
    ["CONFIRMATION_EXPIRED", "changed"],
    ["OCCUPANT_PERMISSION_DENIED", "permissionDenied"],
    ["PORT_RELEASE_TIMEOUT", "releaseTimeout"],
    ["toString", "temporary"],
    [undefined, "temporary"],
  ];
  for (const [code, want] of table) assert.equal(terminationErrorKey(code), `router.occupant.error.${want}`);
});
