import { test } from "node:test";
import assert from "node:assert/strict";
import {
  canConnect,
  canDisconnect,
  errorKey,
  gateHidden,
  identityReducer,
  initialIdentity,
  phaseOf,
  type IdentityAction,
  type IdentityState,
} from "../../src/frame/identity.reducer";
import { decideLeave, type GuardAnswer, type LeaveKind } from "../../src/frame/leave.logic";
import { isNewerSnapshot } from "../../src/lib/snapshot.logic";

const run = (actions: IdentityAction[], from: IdentityState = initialIdentity) => actions.reduce(identityReducer, from);

test("identity gate: stale replies are dropped, the latest one counts", () => {
  const connected = { phase: "connected" };
  const cases: [string, IdentityAction[], { hidden: boolean; phase: string; error: string | null }][] = [
    ["no reply yet", [], { hidden: false, phase: "disconnected", error: null }],
    ["connected", [{ type: "request", seq: 1 }, { type: "status", seq: 1, summary: connected }], { hidden: true, phase: "connected", error: null }],
    ["renewing hides too", [{ type: "request", seq: 1 }, { type: "status", seq: 1, summary: { phase: "renewing" } }], { hidden: true, phase: "renewing", error: null }],
    [
      "an older reply arriving late is dropped",
      [{ type: "request", seq: 1 }, { type: "request", seq: 2 }, { type: "status", seq: 2, summary: connected }, { type: "status", seq: 1, summary: { phase: "expired" } }],
      { hidden: true, phase: "connected", error: null },
    ],
    [
      "an older failure arriving late is dropped",
      [{ type: "request", seq: 1 }, { type: "request", seq: 2 }, { type: "status", seq: 2, summary: connected }, { type: "statusFailed", seq: 1 }],
      { hidden: true, phase: "connected", error: null },
    ],
    [
      "the latest call failing keeps the gate open",
      [{ type: "request", seq: 1 }, { type: "status", seq: 1, summary: connected }, { type: "request", seq: 2 }, { type: "statusFailed", seq: 2 }],
      { hidden: false, phase: "connected", error: "identity.failed" },
    ],
    [
      "connected with an error code keeps the gate open with the error's text",
      [{ type: "request", seq: 1 }, { type: "status", seq: 1, summary: { phase: "connected", error_code: "IDENTITY_BUSY" } }],
      { hidden: false, phase: "connected", error: "identity.error.busy" },
    ],
    [
      "an unknown code reads as a failure",
      [{ type: "request", seq: 1 }, { type: "status", seq: 1, summary: { phase: "expired", error_code: "SOMETHING_ELSE" } }],
      { hidden: false, phase: "expired", error: "identity.failed" },
    ],
    [
      "an unknown phase reads as disconnected",
      [{ type: "request", seq: 1 }, { type: "status", seq: 1, summary: { phase: "toString" } }],
      { hidden: false, phase: "disconnected", error: null },
    ],
    [
      "an action clears the error; a poll reply from before it is dropped",
      [
        { type: "request", seq: 1 },
        { type: "status", seq: 1, summary: { phase: "expired", error_code: "CERT_REAUTH_REQUIRED" } },
        { type: "request", seq: 2 },
        { type: "actionStart", seq: 3 },
        { type: "status", seq: 2, summary: { phase: "expired", error_code: "CERT_REAUTH_REQUIRED" } },
      ],
      { hidden: false, phase: "expired", error: null },
    ],
  ];
  for (const [name, actions, expected] of cases) {
    const state = run(actions);
    assert.deepEqual({ hidden: gateHidden(state), phase: phaseOf(state.summary), error: errorKey(state) }, expected, name);
  }
});

test("identity gate: an unchanged poll reply keeps the state, a changed one replaces it", () => {
  const summary = { phase: "expired", error_code: "CERT_REAUTH_REQUIRED", expires_at: 5 };
  const polled = run([{ type: "request", seq: 1 }, { type: "status", seq: 1, summary }]);
  const asked = identityReducer(polled, { type: "request", seq: 2 });
  assert.equal(identityReducer(asked, { type: "status", seq: 2, summary: { ...summary } }), asked);
  const changed = identityReducer(asked, { type: "status", seq: 2, summary: { ...summary, expires_at: 6 } });
  assert.notEqual(changed, asked);
  assert.equal(changed.summary?.expires_at, 6);
  const failed = identityReducer(identityReducer(asked, { type: "statusFailed", seq: 2 }), { type: "request", seq: 3 });
  const recovered = identityReducer(failed, { type: "status", seq: 3, summary: { ...summary } });
  assert.equal(errorKey(recovered), "identity.error.certReauthRequired");
});

test("identity gate: every error code's text", () => {
  const codes: [string, string][] = [
    ["CERT_SERVICE_UNAVAILABLE", "identity.error.certServiceUnavailable"],
    ["IDENTITY_NETWORK_UNAVAILABLE", "identity.error.networkUnavailable"],
    ["ORG_MEMBERSHIP_REQUIRED", "identity.error.membershipRequired"],
    ["CERT_REAUTH_REQUIRED", "identity.error.certReauthRequired"],
    ["CERT_OPERATION_CONFLICT", "identity.error.operationConflict"],
    ["IDENTITY_STORAGE_UNAVAILABLE", "identity.error.storageUnavailable"],
    ["IDENTITY_BUSY", "identity.error.busy"],
    ["IDENTITY_STATE_INVALID", "identity.error.invalidState"],
    ["hasOwnProperty", "identity.failed"],
  ];
  for (const [code, key] of codes) {
    const state = run([{ type: "request", seq: 1 }, { type: "status", seq: 1, summary: { phase: "expired", error_code: code } }]);
    assert.equal(errorKey(state), key, code);
  }
});

test("identity gate: the device code lives while authorizing; buttons by phase", () => {
  const started = { verification_uri: "https://example.test/device", short_code: "ABCD-1234" };
  let state = run([{ type: "actionStart", seq: 1 }, { type: "connectStarted", seq: 1, started }, { type: "actionEnd" }]);
  assert.deepEqual(state.device, started);
  assert.equal(state.acting, false);
  state = run([{ type: "request", seq: 2 }, { type: "status", seq: 2, summary: { phase: "authorizing" } }], state);
  assert.deepEqual(state.device, started);
  state = run([{ type: "request", seq: 3 }, { type: "status", seq: 3, summary: { phase: "connected" } }], state);
  assert.equal(state.device, null);

  const buttons: [string, boolean, boolean][] = [
    ["disconnected", true, false],
    ["authorizing", true, true],
    ["connected", false, false],
    ["renewing", false, false],
    ["expired", true, true],
    ["reauth_required", true, false],
    ["revocation_pending", true, false],
    ["rejected", true, false],
  ];
  for (const [phase, connect, disconnect] of buttons) {
    const s = run([{ type: "request", seq: 1 }, { type: "status", seq: 1, summary: { phase } }]);
    assert.deepEqual([canConnect(s), canDisconnect(s)], [connect, disconnect], phase);
  }
});

test("leave requests: an open dialog first, then the guard", () => {
  const cases: [LeaveKind | null, LeaveKind, GuardAnswer, string][] = [
    [null, "navigation", "allow", "allow"],
    [null, "navigation", "block", "block"],
    [null, "navigation", "confirm", "confirm"],
    [null, "quit", "confirm", "confirm"],
    [null, "quit", "block", "block"],
    ["navigation", "quit", "confirm", "refuse"],
    ["navigation", "quit", "allow", "refuse"],
    ["navigation", "navigation", "allow", "ignore"],
    ["quit", "quit", "confirm", "ignore"],
    ["quit", "navigation", "allow", "ignore"],
  ];
  for (const [open, request, answer, expected] of cases) {
    let asked = false;
    const decision = decideLeave(open, request, () => {
      asked = true;
      return answer;
    });
    assert.equal(decision, expected, `${open} ${request} ${answer}`);
    assert.equal(asked, open === null, "the guard is asked only without an open dialog");
  }
});

test("poll snapshots: only a greater revision counts", () => {
  const cases: [number | null, unknown, boolean][] = [
    [null, { revision: 0 }, true],
    [null, { revision: 5 }, true],
    [5, { revision: 6 }, true],
    [5, { revision: 5 }, false],
    [5, { revision: 4 }, false],
    [5, { revision: "7" }, false],
    [5, { revision: Number.NaN }, false],
    [5, null, false],
    [5, {}, false],
  ];
  for (const [last, snapshot, expected] of cases) {
    assert.equal(isNewerSnapshot(last, snapshot as { revision: number }), expected, JSON.stringify([last, snapshot]));
  }
});
