import { test } from "node:test";
import assert from "node:assert/strict";
import {
  afterDelete,
  afterRegenerate,
  applyEvent,
  blockingText,
  canSend,
  coalesced,
  chatModelChoices,
  EMPTY_DOC,
  errorText,
  isUntitled,
  jobStatusText,
  latestGenerated,
  offeredFile,
  optionsRequest,
  phaseText,
  pictureUrl,
  readinessReason,
  routerText,
  restoresDraft,
  sendsOnKey,
  showEditWarning,
  toDoc,
  type Conversation,
  type Doc,
  type Follow,
  type Readiness,
} from "../../src/views/images/images.logic";

const HEX = "0123456789abcdef".repeat(4);

const READY: Readiness = {
  has_credential: true,
  router_trusted: true,
  health_ok: true,
  store_corrupt: false,
  store_incompatible: false,
  chat_models: ["chat-a"],
  image_models: [
    { id: "img-a", display_name: "A", allowed: true, verified_edit: false },
    { id: "img-v", display_name: "V", allowed: true, verified_edit: true },
    { id: "img-x", display_name: "X", allowed: false, verified_edit: true },
  ],
  busy: false,
};

const conv = (over: Partial<Conversation> = {}): Conversation => ({
  id: "c-1",
  title: "Boats",
  updated_at: "2026-12-01T07:50:00Z",
  message_ids: ["m-1", "m-2"],
  selected_chat_model: "chat-a",
  selected_image_model: "img-a",
  selected_size: "1024x1024",
  ...over,
});

const DOC: Doc = {
  selected_conversation_id: "c-1",
  conversations: [conv()],
  messages: [
    { id: "m-1", conversation_id: "c-1", role: "user", visible_text: "boats", job_ids: [] },
    { id: "m-2", conversation_id: "c-1", role: "assistant", visible_text: "", phase: null, job_ids: ["j-1", "j-2"] },
  ],
  jobs: [
    { id: "j-1", message_id: "m-2", status: "succeeded", output_asset_id: HEX },
    { id: "j-2", message_id: "m-2", status: "running", output_asset_id: null },
  ],
  assets: [{ id: HEX }],
};

test("readiness reason: the first matching rule wins", () => {
  const table: [string, Readiness | null, Doc, boolean, string][] = [
    ["no readiness yet", null, DOC, false, "WORKBENCH_CHECKING"],
    ["incompatible before corrupt", { ...READY, store_incompatible: true, store_corrupt: true, has_credential: false }, DOC, false, "WORKBENCH_STORE_INCOMPATIBLE"],
    ["corrupt before credential", { ...READY, store_corrupt: true, has_credential: false }, DOC, false, "WORKBENCH_STORE_CORRUPT"],
    ["no credential", { ...READY, has_credential: false, health_ok: false }, DOC, false, "WORKBENCH_NO_CREDENTIAL"],
    ["router not trusted", { ...READY, router_trusted: false }, DOC, false, "WORKBENCH_ROUTER"],
    ["health not ok", { ...READY, health_ok: false }, DOC, false, "WORKBENCH_ROUTER"],
    ["no chat model", { ...READY, chat_models: [] }, DOC, false, "WORKBENCH_CATALOG"],
    ["no allowed image model", { ...READY, image_models: [READY.image_models[2]!] }, DOC, false, "WORKBENCH_CATALOG"],
    ["chat model gone", READY, { ...DOC, conversations: [conv({ selected_chat_model: "old" })] }, false, "WORKBENCH_MODEL_MISSING"],
    ["image model not allowed", READY, { ...DOC, conversations: [conv({ selected_image_model: "img-x" })] }, true, "WORKBENCH_MODEL_MISSING"],
    ["no model chosen", READY, { ...DOC, conversations: [conv({ selected_image_model: null })] }, false, "WORKBENCH_MODEL_MISSING"],
    ["nothing selected skips the model rule", READY, { ...DOC, selected_conversation_id: null, conversations: [conv({ selected_chat_model: "old" })] }, false, "READY"],
    ["back end busy", { ...READY, busy: true }, DOC, false, "WORKBENCH_BUSY"],
    ["page sending", READY, DOC, true, "WORKBENCH_BUSY"],
    ["ready", READY, DOC, false, "READY"],
  ];
  for (const [name, readiness, doc, sending, want] of table) {
    assert.equal(readinessReason(readiness, doc, sending), want, name);
  }
  assert.equal(canSend("READY", DOC), true);
  assert.equal(canSend("READY", { ...DOC, selected_conversation_id: null }), false);
  assert.equal(canSend("WORKBENCH_BUSY", DOC), false);
  assert.equal(blockingText("WORKBENCH_NOT_READY"), "images.ready.router");
  assert.equal(blockingText("WORKBENCH_BUSY"), null);
  assert.equal(blockingText("WORKBENCH_CHECKING"), null);
});

test("a blocked router names its cause: not running, relay check failing, or no catalog for the key", () => {
  // readiness, the relay reported failing, the reason, the alert, a send's NOT_READY text
  const table: [string, Readiness, boolean, string, string, string][] = [
    ["router not running", { ...READY, router_trusted: false, health_ok: false }, false, "WORKBENCH_ROUTER", "images.ready.router", "images.error.notReady"],
    ["router runs, relay unreachable", { ...READY, health_ok: false, chat_models: [] }, true, "WORKBENCH_ROUTER", "router.state.degraded.detail", "router.state.degraded.detail"],
    ["router runs, relay hung after the catalog was read", READY, true, "WORKBENCH_ROUTER", "router.state.degraded.detail", "router.state.degraded.detail"],
    ["router and relay fine, no catalog for the key", { ...READY, health_ok: false, chat_models: [] }, false, "WORKBENCH_ROUTER", "images.ready.catalog", "images.error.notReady"],
  ];
  for (const [name, readiness, relay, reason, alert, notReady] of table) {
    const got = readinessReason(readiness, DOC, false, relay);
    assert.equal(got, reason, name);
    assert.equal(blockingText(got, routerText(readiness, relay)), alert, name);
    assert.equal(errorText("WORKBENCH_NOT_READY", relay), notReady, name);
  }
  // The relay's state changes no other error's text.
  assert.equal(errorText("WORKBENCH_TIMEOUT", true), "images.error.timeout");
});

test("error codes, phases, job states and picture addresses", () => {
  assert.equal(errorText("WORKBENCH_BUSY"), "images.error.busy");
  assert.equal(errorText("WORKBENCH_REDIAL"), "images.error.redial");
  assert.equal(errorText("WORKBENCH_NOT_READY"), "images.error.notReady");
  for (const code of ["SOMETHING_ELSE", "toString", "__proto__", undefined, null]) assert.equal(errorText(code), "images.error.failed");
  assert.deepEqual(["thinking", "imaging", "requesting", "answering", "interrupted"].map(phaseText), [
    "images.phase.thinking",
    "images.phase.imaging",
    "images.phase.requesting",
    "images.phase.requesting",
    null,
  ]);
  assert.deepEqual(["cancelled", "interrupted", "failed", "running", "queued"].map(jobStatusText), [
    "images.status.cancelled",
    "images.status.interrupted",
    "images.status.failed",
    "images.status.running",
    "images.status.running",
  ]);
  assert.equal(pictureUrl(HEX), `image-asset://localhost/${HEX}`);
  for (const bad of [HEX.toUpperCase(), HEX.slice(1), `${HEX}0`, `../${HEX.slice(3)}`, "", null, undefined]) {
    assert.equal(pictureUrl(bad), null, String(bad));
  }
  assert.equal(isUntitled(conv()), false);
  assert.equal(isUntitled(conv({ message_ids: [] })), true);
  assert.equal(isUntitled(conv({ title: "新对话" })), true);
});

test("chat deltas keep part of the text so far and add theirs, across a re-read of the document", () => {
  const sending: Follow = { inFlight: true, adopted: null };
  const delta = (keep: number | undefined, text: string, message = "m-2") => ({
    operation_id: "op-1",
    conversation_id: "c-1",
    message_id: message,
    ...(keep === undefined ? {} : { keep }),
    visible_text: text,
  });
  // Code units, not characters: "🐱" is two of them.
  const steps: [ReturnType<typeof delta>, string][] = [
    [delta(0, "好的🐱"), "好的🐱"],
    [delta(4, "，画"), "好的🐱，画"],
    [delta(5, "\n"), "好的🐱，\n"],
    [delta(undefined, "whole"), "whole"],
    [delta(5, ""), "whole"],
  ];
  let follow = sending;
  let doc = DOC;
  for (const [payload, shown] of steps) {
    const out = applyEvent(follow, doc, "workbench-chat-delta", payload);
    follow = out.follow;
    doc = out.doc;
    assert.equal(doc.messages[1]!.visible_text, shown);
  }
  // The document read again holds the message's stored (empty) text; the next delta still
  // builds on what was streamed.
  doc = DOC;
  let out = applyEvent(follow, doc, "workbench-chat-delta", delta(5, " more"));
  assert.equal(out.doc.messages[1]!.visible_text, "whole more");
  // A delta for a message the page does not hold yet is kept for when it does.
  out = applyEvent(out.follow, DOC, "workbench-chat-delta", delta(0, "new", "m-9"));
  assert.equal(out.then, "reread");
  const reread = { ...DOC, messages: [...DOC.messages, { ...DOC.messages[1]!, id: "m-9", visible_text: "" }] };
  out = applyEvent(out.follow, reread, "workbench-chat-delta", delta(3, "er", "m-9"));
  assert.equal(out.doc.messages.find((m) => m.id === "m-9")!.visible_text, "newer");
  out = applyEvent(out.follow, reread, "workbench-operation-done", { operation_id: "op-1", conversation_id: "c-1" });
  assert.equal(out.follow.streamed, null);
});

test("events: adoption, another operation ignored, unknown ids re-read, done forgets", () => {
  const idle: Follow = { inFlight: false, adopted: null };
  const sending: Follow = { inFlight: true, adopted: null };
  const delta = (op: string, message = "m-2", text = "hel") => ({ operation_id: op, conversation_id: "c-1", message_id: message, visible_text: text });

  // Nothing of the page's own runs: another window's operation changes nothing.
  let out = applyEvent(idle, DOC, "workbench-chat-delta", delta("op-other"));
  assert.equal(out.doc, DOC);
  assert.equal(out.then, "none");
  assert.equal(out.follow.adopted, null);

  // The first event of a send adopts its id and applies.
  out = applyEvent(sending, DOC, "workbench-chat-delta", delta("op-1"));
  assert.equal(out.follow.adopted, "op-1");
  assert.equal(out.doc.messages[1]!.visible_text, "hel");
  assert.equal(DOC.messages[1]!.visible_text, "", "the document is not changed in place");

  // Afterwards another operation's events are ignored, even after the call returned.
  const adopted = { inFlight: false, adopted: "op-1" };
  for (const [event, payload] of [
    ["workbench-chat-delta", delta("op-2", "m-2", "other")],
    ["workbench-phase", { operation_id: "op-2", message_id: "m-2", phase: "imaging" }],
    ["workbench-image-status", { operation_id: "op-2", message_id: "m-2", job_id: "j-2", status: "failed" }],
    ["workbench-operation-done", { operation_id: "op-2", conversation_id: "c-1" }],
    ["workbench-chat-delta", { message_id: "m-2", visible_text: "no id" }],
    ["workbench-chat-delta", null],
  ] as const) {
    out = applyEvent(adopted, DOC, event, payload);
    assert.equal(out.doc, DOC, event);
    assert.equal(out.then, "none", event);
    assert.equal(out.follow, adopted, event);
  }

  out = applyEvent(adopted, DOC, "workbench-phase", { operation_id: "op-1", message_id: "m-2", phase: "imaging" });
  assert.equal(out.doc.messages[1]!.phase, "imaging");

  out = applyEvent(adopted, DOC, "workbench-image-status", {
    operation_id: "op-1",
    message_id: "m-2",
    job_id: "j-2",
    status: "failed",
    output_asset_id: null,
    error_kind: "WORKBENCH_TIMEOUT",
  });
  assert.deepEqual(out.doc.jobs[1], { id: "j-2", message_id: "m-2", status: "failed", output_asset_id: null, error_kind: "WORKBENCH_TIMEOUT" });
  // Without an output the job keeps its picture.
  out = applyEvent(adopted, DOC, "workbench-image-status", { operation_id: "op-1", message_id: "m-2", job_id: "j-1", status: "running", output_asset_id: null });
  assert.equal(out.doc.jobs[0]!.output_asset_id, HEX);

  // A message or job the page does not hold: read the document again, nothing applied.
  for (const payload of [delta("op-1", "m-9"), { operation_id: "op-1", message_id: "m-2", job_id: "j-9", status: "succeeded" }]) {
    out = applyEvent(adopted, DOC, "job_id" in payload ? "workbench-image-status" : "workbench-chat-delta", payload);
    assert.equal(out.then, "reread");
    assert.equal(out.doc, DOC);
    assert.equal(out.follow.adopted, "op-1");
  }

  out = applyEvent(adopted, DOC, "workbench-operation-done", { operation_id: "op-1", conversation_id: "c-1" });
  assert.equal(out.then, "done");
  assert.equal(out.follow.adopted, null);
});

test("edit warning and the latest generated picture", () => {
  const en = "en" as const;
  const noPicture: Doc = { ...DOC, jobs: DOC.jobs.map((j) => ({ ...j, status: "failed" })) };
  const table: [string, Readiness | null, Doc, string, string | null, "en" | "zh-CN", boolean][] = [
    ["phrase with a picture", READY, DOC, "Now MAKE IT blue", null, en, true],
    ["no phrase", READY, DOC, "a new boat", null, en, false],
    ["phrase but no picture", READY, noPicture, "make it blue", null, en, false],
    ["reference alone", READY, noPicture, "", "ref", en, true],
    ["Chinese phrase in English", READY, DOC, "把它改成蓝色", null, en, false],
    ["Chinese phrase", READY, DOC, "把它改成蓝色", null, "zh-CN", true],
    ["English phrase in Chinese", READY, DOC, "make it blue", null, "zh-CN", false],
    ["verified model", READY, { ...DOC, conversations: [conv({ selected_image_model: "img-v" })] }, "make it blue", "ref", en, false],
    ["unknown model", READY, { ...DOC, conversations: [conv({ selected_image_model: "img-?" })] }, "make it blue", "ref", en, false],
    ["no readiness", null, DOC, "make it blue", "ref", en, false],
  ];
  for (const [name, readiness, doc, text, reference, language, want] of table) {
    assert.equal(showEditWarning(readiness, doc, { text, reference }, language), want, name);
  }
  // Last message backwards, in each the last job that succeeded with a picture.
  const two: Doc = {
    ...DOC,
    messages: [...DOC.messages, { id: "m-3", conversation_id: "c-1", role: "assistant", visible_text: "", job_ids: ["j-3", "j-4"] }],
    jobs: [
      ...DOC.jobs,
      { id: "j-3", message_id: "m-3", status: "succeeded", output_asset_id: "b".repeat(64) },
      { id: "j-4", message_id: "m-3", status: "succeeded", output_asset_id: null },
    ],
  };
  assert.equal(latestGenerated(two, "c-1"), "b".repeat(64));
  assert.equal(latestGenerated(DOC, "c-1"), HEX);
  assert.equal(latestGenerated(DOC, "c-2"), null);
});

test("composer: options, keys, offered files and the draft after a failed send", () => {
  assert.deepEqual(optionsRequest(conv(), { size: "1792x1024" }), { conversation_id: "c-1", size: "1792x1024" });
  assert.deepEqual(optionsRequest(conv(), { chat_model: "chat-a", image_model: "img-v" }), { conversation_id: "c-1", image_model: "img-v" });
  assert.deepEqual(chatModelChoices(READY, conv({ selected_chat_model: "old" })), ["chat-a", "old"]);
  assert.deepEqual(chatModelChoices(READY, conv()), ["chat-a"]);

  assert.equal(sendsOnKey("Enter", false, false, 13), true);
  assert.equal(sendsOnKey("Enter", true, false, 13), false);
  assert.equal(sendsOnKey("Enter", false, true, 13), false);
  assert.equal(sendsOnKey("Enter", false, false, 229), false, "WebKit's composition end");
  assert.equal(sendsOnKey("a", false, false, 65), false);

  const text = { type: "text/plain", size: 3 };
  const png = { type: "image/png", size: 9 };
  assert.equal(offeredFile([text, png], false), png);
  assert.equal(offeredFile([text, png], true), text);
  assert.equal(offeredFile([text], false), null);
  assert.equal(offeredFile([], true), null);

  const kept: Doc = { ...DOC, messages: [...DOC.messages, { id: "m-9", conversation_id: "c-1", role: "user", visible_text: "a cat", job_ids: [] }] };
  assert.equal(restoresDraft("WORKBENCH_BUSY", kept, "c-1", "a cat"), true);
  assert.equal(restoresDraft("WORKBENCH_CHAT_FAILED", kept, "c-1", "a cat"), false);
  assert.equal(restoresDraft("WORKBENCH_CHAT_FAILED", DOC, "c-1", "a cat"), true);
  assert.equal(restoresDraft("WORKBENCH_CHAT_FAILED", kept, "c-2", "a cat"), true);
  assert.equal(restoresDraft("WORKBENCH_CHAT_FAILED", null, "c-1", "a cat"), true);
});

test("documents: read, after a delete and after a regenerate", () => {
  assert.deepEqual(toDoc(null), EMPTY_DOC);
  assert.deepEqual(toDoc({ conversations: "x", selected_conversation_id: 4 }), EMPTY_DOC);

  const left = afterDelete(DOC, "c-1", { conversations: [conv({ id: "c-2" })], selected_conversation_id: "c-2" });
  assert.equal(left.selected_conversation_id, "c-2");
  assert.deepEqual(left.conversations.map((c) => c.id), ["c-2"]);
  assert.deepEqual(left.messages, []);
  assert.deepEqual(left.jobs, []);

  const reply = { messages: [DOC.messages[0]], jobs: [], assets: [] };
  const regenerated = afterRegenerate(DOC, reply);
  assert.equal(regenerated.selected_conversation_id, "c-1");
  assert.equal(regenerated.conversations, DOC.conversations);
  assert.deepEqual(regenerated.messages, [DOC.messages[0]]);
  assert.deepEqual(regenerated.jobs, []);
});

test("re-reads asked for while one runs make one more, not one each", async () => {
  const started: (() => void)[] = [];
  const trigger = coalesced(() => new Promise<void>((resolve) => started.push(resolve)));
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  trigger();
  trigger();
  trigger();
  trigger();
  assert.equal(started.length, 1);
  started[0]!();
  await settle();
  assert.equal(started.length, 2, "one more run for all the calls meanwhile");
  started[1]!();
  await settle();
  assert.equal(started.length, 2);
  trigger();
  assert.equal(started.length, 3, "idle again: runs at once");
  // A failed read does not stop later ones.
  let runs = 0;
  const failing = coalesced(() => {
    runs++;
    return Promise.reject(new Error("x"));
  });
  failing();
  await settle();
  failing();
  assert.equal(runs, 2);
});
