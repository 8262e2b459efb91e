// The image workbench view through the mock of the shell's bridge: its states on the page in
// both languages, and an operation followed through the workbench events.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { canned, checkPage, closeBrowser, fail, hold, ok, open, type Harness } from "./harness";
import type { ReplyTable } from "./mock";
import en from "../../src/i18n/en";
import zhCN from "../../src/i18n/zh-CN";

after(closeBrowser);

type Language = "en" | "zh-CN";
const TABLES: Record<Language, Record<string, string>> = { en, "zh-CN": zhCN };
const text = (key: string, language: Language = "en") => TABLES[language][key] ?? key;

const READY: ReplyTable = {
  workbench_readiness: ok(canned("workbench_readiness.ready")),
  workbench_refresh_catalogs: ok(canned("workbench_readiness.ready")),
  workbench_list: ok(canned("workbench_list.thread")),
  workbench_create: ok(canned("workbench_create")),
  workbench_select: ok("c-2"),
  workbench_set_options: ok(null),
  workbench_cancel: ok(null),
  workbench_save_asset: ok(null),
  workbench_import_bytes: ok(canned("workbench_asset")),
  workbench_pick_reference: ok(canned("workbench_asset")),
};

async function openImages(language: Language, replies: ReplyTable = {}): Promise<Harness> {
  const h = await open({ storage: { "quorlane.language": language }, replies: { ...READY, ...replies } });
  await h.page.click('nav [data-view="images"]');
  return h;
}

const visible = (h: Harness, wanted: string) =>
  h.page.waitForFunction((w) => document.body.innerText.includes(w), wanted).then(() => {});
const gone = (h: Harness, wanted: string) =>
  h.page.waitForFunction((w) => !document.body.innerText.includes(w), wanted).then(() => {});
const composer = (h: Harness) => h.page.locator(".wb-input");
// The narrowest thread column that still reads as a conversation at the smallest usual window.
const MIN_THREAD = 320;

interface State {
  state: "loading" | "empty" | "error" | "success";
  replies: ReplyTable;
  texts: string[];
}

const STATES: State[] = [
  { state: "loading", replies: { workbench_readiness: hold, workbench_list: hold }, texts: ["images.ready.checking", "images.conn.checking"] },
  {
    state: "empty",
    replies: { workbench_list: ok(canned("workbench_list.empty")) },
    texts: ["images.emptyTitle", "images.chip.arch.label", "images.chip.cicd.desc", "images.chip.aiPair.label", "images.conn.ok"],
  },
  {
    state: "error",
    replies: { workbench_readiness: ok(canned("workbench_readiness.corrupt")), workbench_list: ok(canned("workbench_list.none")) },
    texts: ["images.ready.storeCorrupt", "images.rebuild", "images.conn.blocked"],
  },
  {
    state: "success",
    replies: {},
    texts: ["images.who.you", "images.who.assistant", "images.quote", "images.save", "images.status.failed", "images.error.imageFailed"],
  },
];

describe("image workbench states", () => {
  for (const language of ["en", "zh-CN"] as const) {
    for (const s of STATES) {
      test(`${s.state} (${language})`, async () => {
        const h = await openImages(language, s.replies);
        try {
          const texts = s.texts.map((key) => text(key, language));
          await h.page.waitForFunction((wanted) => wanted.every((w) => document.body.innerText.includes(w)), texts);
          if (s.state === "success") {
            // The thread shows its end once the picture has loaded.
            await h.page.waitForFunction(() => {
              const el = document.querySelector(".wb-thread")!;
              return (document.querySelector(".wb-picture") as HTMLImageElement).complete && el.scrollTop > 0 && el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
            });
          }
          await checkPage(h, { shot: `view-images-${s.state}-${language}`, texts });
          // Every control has a name.
          const unnamed = await h.page.evaluate(() =>
            [...document.querySelectorAll<HTMLElement>(".view-images button, .view-images select, .view-images textarea")]
              .filter((el) => {
                const labelled = el.id && document.querySelector(`label[for="${el.id}"]`)?.textContent?.trim();
                return !(el.getAttribute("aria-label") || el.textContent?.trim() || labelled);
              })
              .map((el) => el.outerHTML.slice(0, 80)),
          );
          assert.deepEqual(unnamed, []);
          await h.expectClean();
        } finally {
          await h.close();
        }
      });
    }
  }
});

const NEW_DOC = (assistantText: string, jobStatus: string) => {
  const doc = structuredClone(canned("workbench_list.thread")) as {
    conversations: { id: string; message_ids: string[] }[];
    messages: Record<string, unknown>[];
    jobs: Record<string, unknown>[];
  };
  doc.conversations[0]!.message_ids.push("m-3", "m-4");
  doc.messages.push(
    { id: "m-3", conversation_id: "c-1", role: "user", visible_text: "a red boat", job_ids: [], created_at: "", phase: null, reference_asset_id: null, error_kind: null },
    { id: "m-4", conversation_id: "c-1", role: "assistant", visible_text: assistantText, job_ids: ["j-9"], created_at: "", phase: "thinking", reference_asset_id: null, error_kind: null },
  );
  doc.jobs.push({ id: "j-9", message_id: "m-4", status: jobStatus, output_asset_id: null, error_kind: null, action: "generate", prompt: "", size: "1024x1024" });
  return doc;
};

describe("image workbench operations", () => {
  test("a send follows its own operation: unknown message re-read, deltas as they come, other operations ignored", async () => {
    const h = await openImages("en", { workbench_send: hold });
    try {
      await visible(h, "Here is a lighthouse at dusk");
      await composer(h).fill("  a red boat ");
      await h.set("workbench_list", ok(NEW_DOC("", "running")));
      await composer(h).press("Enter");
      await visible(h, text("images.live.banner"));
      await visible(h, "a red boat");
      assert.equal(await composer(h).inputValue(), "");
      const [sent] = await h.calls("workbench_send");
      assert.deepEqual(sent!.args, { request: { conversation_id: "c-1", text: "  a red boat ", force_image: false, reference_asset_id: null } });
      const lists = (await h.calls("workbench_list")).length;

      // The first event adopts the operation; its message is new to the page, so the document is read again.
      const ids = { operation_id: "op-1", conversation_id: "c-1" };
      await h.emit("workbench-phase", { ...ids, message_id: "m-4", phase: "thinking" });
      await h.page.waitForFunction((n) => window.__mock.calls.filter((c) => c.cmd === "workbench_list").length > n, lists);
      await visible(h, text("images.phase.thinking"));

      await h.emit("workbench-chat-delta", { ...ids, message_id: "m-4", visible_text: "Drawing a red" });
      await visible(h, "Drawing a red");
      await h.emit("workbench-chat-delta", { ...ids, message_id: "m-4", visible_text: "Drawing a red boat now." });
      await visible(h, "Drawing a red boat now.");
      // Another operation's events change nothing.
      await h.emit("workbench-chat-delta", { operation_id: "op-other", conversation_id: "c-1", message_id: "m-4", visible_text: "FOREIGN" });
      await h.emit("workbench-operation-done", { operation_id: "op-other", conversation_id: "c-1" });
      await h.emit("workbench-phase", { ...ids, message_id: "m-4", phase: "imaging" });
      await visible(h, text("images.phase.imaging"));
      assert.ok(!(await h.page.evaluate(() => document.body.innerText)).includes("FOREIGN"));
      await visible(h, text("images.stop"));

      await h.emit("workbench-image-status", { ...ids, message_id: "m-4", job_id: "j-9", status: "cancelled", output_asset_id: null, error_kind: "WORKBENCH_CANCELLED" });
      await visible(h, text("images.status.cancelled"));
      await visible(h, text("images.error.cancelled"));

      // The stop button cancels; done ends the busy state and reads both again.
      await h.page.getByRole("button", { name: text("images.stop") }).click();
      assert.equal((await h.calls("workbench_cancel")).length, 1);
      const readiness = (await h.calls("workbench_readiness")).length;
      await h.emit("workbench-operation-done", ids);
      await gone(h, text("images.live.banner"));
      await h.page.waitForFunction((n) => window.__mock.calls.filter((c) => c.cmd === "workbench_readiness").length > n, readiness);
      assert.ok(await h.release("workbench_send", { value: NEW_DOC("Drawing a red boat now.", "cancelled") }));
      await visible(h, text("images.send"));
      await h.expectClean();
    } finally {
      await h.close();
    }
  });

  test("failed sends show their text; busy keeps the draft, a kept message does not bring it back", async () => {
    const h = await openImages("en", {
      workbench_send: [fail({ code: "WORKBENCH_BUSY", message: "x" }), fail({ code: "WORKBENCH_CHAT_FAILED", message: "x" })],
    });
    try {
      await visible(h, "Here is a lighthouse at dusk");
      await h.page.getByRole("button", { name: text("images.send"), exact: true }).click();
      await visible(h, text("images.error.empty"));
      assert.equal((await h.calls("workbench_send")).length, 0);

      await composer(h).fill("a red boat");
      await h.page.getByRole("button", { name: text("images.imagine") }).click();
      await visible(h, text("images.error.busy"));
      assert.equal(await composer(h).inputValue(), "a red boat");
      const [busy] = await h.calls("workbench_send");
      assert.equal((busy!.args.request as { force_image: boolean }).force_image, true);

      // The back end kept the user message: the draft stays empty.
      await h.set("workbench_list", ok(NEW_DOC("", "failed")));
      await composer(h).press("Enter");
      await visible(h, text("images.error.chatFailed"));
      assert.equal(await composer(h).inputValue(), "");
      await h.expectClean();
    } finally {
      await h.close();
    }
  });

  test("a running router whose relay check fails is named as the cause, not a router to start", async () => {
    const running = canned("poll_snapshot.running") as { revision: number; status: Record<string, unknown>; health: Record<string, unknown> | null };
    const snapshot = (revision: number, state: string, health: string) => ({
      ...running,
      revision,
      status: { ...running.status, state },
      health: { ...(running.health ?? {}), status: health, checked_at: new Date().toISOString() },
    });
    const ready = canned("workbench_readiness.ready") as Record<string, unknown>;
    const noCatalog = { ...ready, ready: false, can_submit: false, health_ok: false, chat_models: [], image_models: [], reason: "WORKBENCH_CATALOG" };
    const h = await openImages("en", {
      poll_snapshot: ok(snapshot(10, "degraded", "upstream_unreachable")),
      workbench_readiness: ok(noCatalog),
    });
    try {
      await visible(h, text("router.state.degraded.detail"));
      assert.equal(await h.page.evaluate((t) => document.body.innerText.includes(t), text("images.ready.router")), false);
      // The relay recovers but no catalog came: the key decides what is offered.
      await h.emit("router-poll-snapshot", snapshot(11, "desktop_owned", "ok"));
      await visible(h, text("images.ready.catalog"));
      // With a catalog, a relay that stops answering blocks sending and says why.
      await h.set("workbench_readiness", ok(ready));
      await h.page.getByRole("button", { name: text("images.refreshReady") }).click();
      await visible(h, text("images.conn.ok"));
      await h.emit("router-poll-snapshot", snapshot(12, "desktop_owned", "upstream_timeout"));
      await visible(h, text("router.state.degraded.detail"));
      await visible(h, text("images.conn.blocked"));
      await h.expectClean();
    } finally {
      await h.close();
    }
  });

  test("at 900 × 600 the thread keeps a reading width and every option's label stays beside its list", async () => {
    for (const language of ["en", "zh-CN"] as Language[]) {
      const h = await open({ viewport: { width: 900, height: 600 }, storage: { "quorlane.language": language }, replies: READY });
      try {
        await h.page.click('nav [data-view="images"]');
        await h.page.locator(".wb-options select").first().waitFor();
        const layout = await h.page.evaluate(() => {
          const apart: string[] = [];
          for (const select of document.querySelectorAll<HTMLSelectElement>(".wb-options select")) {
            const label = document.querySelector<HTMLLabelElement>(`label[for="${select.id}"]`)!;
            const l = label.getBoundingClientRect();
            const c = select.getBoundingClientRect();
            const sameLine = l.top + l.height / 2 > c.top && l.top + l.height / 2 < c.bottom;
            if (!sameLine || c.left - l.right < 0 || c.left - l.right > 16) apart.push(label.textContent ?? "");
          }
          return { thread: Math.round(document.querySelector(".wb-main")!.getBoundingClientRect().width), apart };
        });
        assert.deepEqual(layout.apart, [], language);
        assert.ok(layout.thread >= MIN_THREAD, `${language}: the thread is ${layout.thread} px wide`);
        await h.expectClean();
      } finally {
        await h.close();
      }
    }
  });

  test("regenerate, quote, save, delete with confirmation, and picked or pasted references", async () => {
    const h = await openImages("en", {
      workbench_regenerate: ok(canned("workbench_regenerate")),
      workbench_delete: ok(canned("workbench_delete")),
      workbench_pick_reference: [fail({ code: "WORKBENCH_CANCELLED", message: "x" }), ok(canned("workbench_asset"))],
      workbench_save_asset: [
        fail({ code: "WORKBENCH_CANCELLED", message: "x" }),
        ok("/home/user/3f5a9c0e.png"),
        fail({ code: "WORKBENCH_FAILED", message: "the workbench operation failed", reason: "no space left on device", reason_code: "disk_full" }),
      ],
    });
    try {
      await visible(h, "Here is a lighthouse at dusk");
      await h.page.getByRole("button", { name: text("images.regenerate") }).first().click();
      await h.page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "workbench_regenerate"));
      const [regenerate] = await h.calls("workbench_regenerate");
      assert.deepEqual(regenerate!.args, { request: { conversation_id: "c-1", job_id: "j-1", reference_asset_id: null } });

      await h.page.getByRole("button", { name: text("images.quote") }).click();
      await visible(h, text("images.referenceChip"));
      // The default image model is not verified for edits: a reference warns.
      await visible(h, text("images.editWarning"));
      await h.page.getByRole("button", { name: text("images.clearReference") }).click();
      await gone(h, text("images.editWarning"));
      await composer(h).fill("now make it blue");
      await visible(h, text("images.editWarning"));

      // Saving a picture: a closed dialog is silent; a save says where the picture went.
      const save = h.page.getByRole("button", { name: text("images.save") });
      await save.click();
      await h.page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "workbench_save_asset"));
      assert.deepEqual((await h.calls("workbench_save_asset"))[0]!.args, { request: { asset_id: "3f5a9c0e7b1d2468ace013579bdf2468ace013579bdf2468ace013579bdf2468" } });
      assert.equal(await h.page.locator('[role="alert"]').count(), 0);
      await save.click();
      await visible(h, `${text("apikey.status.saved")}: /home/user/3f5a9c0e.png`);

      // Cancelling the picker is silent; the second pick becomes the reference.
      const upload = h.page.getByRole("button", { name: text("images.upload") });
      await upload.click();
      await h.page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "workbench_pick_reference"));
      assert.equal(await h.page.locator('[role="alert"]').count(), 0);
      await upload.click();
      await visible(h, text("images.referenceChip"));
      await h.page.getByRole("button", { name: text("images.clearReference") }).click();

      // A picture that could not be written: the workbench's sentence, then why in the page's words.
      await save.click();
      await visible(h, `${text("images.error.failed")} ${text("save.reason.diskFull")}`);

      // Pasting: one byte over the limit is refused without a call; a small picture goes as numbers.
      const paste = (size: number) =>
        composer(h).evaluate((el, n) => {
          const data = new DataTransfer();
          const bytes = new Uint8Array(n);
          bytes.set([137, 80, 78, 71]);
          data.items.add(new File([bytes], "p.png", { type: "image/png" }));
          el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
        }, size);
      await paste(20_971_521);
      await visible(h, text("images.error.imageTooLarge"));
      assert.equal((await h.calls("workbench_import_bytes")).length, 0);
      await paste(6);
      await visible(h, text("images.referenceChip"));
      const [imported] = await h.calls("workbench_import_bytes");
      assert.deepEqual(imported!.args, { request: { bytes: [137, 80, 78, 71, 0, 0] } });

      // Delete asks first; Cancel sends nothing.
      const deleteButton = h.page.getByRole("button", { name: `${text("images.deleteConversation")}: A lighthouse at dusk` });
      await deleteButton.click();
      await visible(h, text("images.deleteConfirmTitle"));
      await h.page.getByRole("button", { name: text("images.deleteCancel") }).click();
      assert.equal((await h.calls("workbench_delete")).length, 0);
      await h.set("workbench_list", ok(canned("workbench_list.empty")));
      await deleteButton.click();
      await h.page.getByRole("button", { name: text("images.deleteAction"), exact: true }).click();
      await visible(h, text("images.emptyTitle"));
      assert.deepEqual((await h.calls("workbench_delete"))[0]!.args, { request: { conversation_id: "c-1" } });

      // Nothing selected: a starter creates the conversation, fills its draft and focuses the composer.
      await h.set("workbench_delete", ok({ conversations: [], selected_conversation_id: null }));
      await h.set("workbench_list", [ok(canned("workbench_list.none")), ok(canned("workbench_list.empty"))]);
      await h.page.getByRole("button", { name: `${text("images.deleteConversation")}: ${text("images.untitled")}` }).click();
      await h.page.getByRole("button", { name: text("images.deleteAction"), exact: true }).click();
      await visible(h, text("images.noConversations"));
      assert.equal((await h.calls("workbench_create")).length, 0);
      await h.page.getByRole("button", { name: new RegExp(text("images.chip.cicd.label")) }).click();
      await h.page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "workbench_create"));
      await h.page.waitForFunction((want) => (document.querySelector(".wb-input") as HTMLTextAreaElement | null)?.value === want, text("images.chip.cicd"));
      assert.equal(await composer(h).inputValue(), text("images.chip.cicd"));
      // The focus follows the draft's render: wait for it rather than look once.
      await h.page.waitForFunction(() => document.activeElement === document.querySelector(".wb-input"));
      await h.expectClean();
    } finally {
      await h.close();
    }
  });

  test("a listing asked for before a delete, answered after it, does not bring the conversation back", async () => {
    const h = await openImages("en", { workbench_delete: ok(canned("workbench_delete")) });
    try {
      await visible(h, "Here is a lighthouse at dusk");
      // A new conversation reads both again; its readiness is slow, so its (old) listing lands last.
      await h.set("workbench_readiness", hold);
      await h.page.getByRole("button", { name: text("images.newConversation"), exact: true }).click();
      await h.page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "workbench_create"));
      await h.set("workbench_list", ok(canned("workbench_list.empty")));
      await h.page.getByRole("button", { name: `${text("images.deleteConversation")}: A lighthouse at dusk` }).click();
      await h.page.getByRole("button", { name: text("images.deleteAction"), exact: true }).click();
      await gone(h, "A lighthouse at dusk");
      assert.ok(await h.release("workbench_readiness", { value: canned("workbench_readiness.ready") }));
      await visible(h, text("images.conn.ok"));
      assert.ok(!(await h.page.evaluate(() => document.body.innerText)).includes("A lighthouse at dusk"));
      await h.expectClean();
    } finally {
      await h.close();
    }
  });

  test("opening without a selected conversation creates one; options send only what changed", async () => {
    const h = await openImages("en", {
      workbench_list: [ok(canned("workbench_list.none")), ok(canned("workbench_list.empty"))],
    });
    try {
      await visible(h, text("images.emptyTitle"));
      assert.equal((await h.calls("workbench_create")).length, 1);
      await h.page.getByLabel(text("images.size")).selectOption("1024x1792");
      await h.page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === "workbench_set_options"));
      assert.deepEqual((await h.calls("workbench_set_options"))[0]!.args, { request: { conversation_id: "c-new", size: "1024x1792" } });
      await h.expectClean();
    } finally {
      await h.close();
    }
  });

  test("a corrupt store offers the rebuild; checking again keeps the returned readiness", async () => {
    const h = await openImages("zh-CN", {
      workbench_readiness: [ok(canned("workbench_readiness.corrupt")), ok(canned("workbench_readiness.ready"))],
      workbench_list: [ok(canned("workbench_list.none")), ok(canned("workbench_list.empty"))],
      workbench_rebuild: ok({ version: 1 }),
      workbench_refresh_catalogs: ok(canned("workbench_readiness.no_credential")),
    });
    try {
      await h.page.getByRole("button", { name: text("images.rebuild", "zh-CN") }).click();
      await visible(h, text("images.rebuildDone", "zh-CN"));
      await visible(h, text("images.emptyTitle", "zh-CN"));
      assert.equal((await h.calls("workbench_create")).length, 0, "a corrupt store gets no new conversation");
      await h.page.getByRole("button", { name: text("images.refreshReady", "zh-CN") }).click();
      await visible(h, text("images.ready.noCredential", "zh-CN"));
      assert.ok(await h.page.getByRole("button", { name: text("images.send", "zh-CN"), exact: true }).isDisabled());
      await h.expectClean();
    } finally {
      await h.close();
    }
  });
});
