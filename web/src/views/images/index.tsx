// The image workbench: conversations on a rail, the selected conversation's thread, and a
// composer that sends text (or forces a picture) with an optional reference picture. The page
// follows its own running operation through the workbench events; everything else lives in the
// back end's document, read again whenever it may have changed.
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { client, errorCode } from "../../client";
import { language, punctuation, t, useLanguage } from "../../i18n";
import { saveFailure, type SaveFailure } from "../../lib/save.logic";
import { ConfirmDialog } from "../../ui/Dialog";
import { LabelledSelect, SavedPath, SaveFailureReason, useMounted, useRelayFailing } from "../shared";
import {
  afterDelete,
  afterRegenerate,
  applyEvent,
  blockingText,
  canSend,
  coalesced,
  chatModelChoices,
  connectionText,
  conversationMessages,
  DEFAULT_SIZE,
  EMPTY_DOC,
  EMPTY_DRAFT,
  errorText,
  routerText,
  EVENTS,
  isUntitled,
  jobStatusText,
  MAX_REFERENCE_BYTES,
  offeredFile,
  optionsRequest,
  phaseText,
  pictureUrl,
  readinessReason,
  restoresDraft,
  selectedConversation,
  sendsOnKey,
  showEditWarning,
  SIZES,
  STARTERS,
  toDoc,
  updatedText,
  type Conversation,
  type Doc,
  type Draft,
  type Follow,
  type Job,
  type Message,
  type OptionsChange,
  type Readiness,
} from "./images.logic";

type Notice = { key: string; error: boolean; path?: string; failure?: SaveFailure } | null;

export function ImagesView() {
  const language = useLanguage();
  const mounted = useMounted();
  const [readiness, setReadiness] = useState<Readiness | null>(null);
  const [doc, setDocState] = useState<Doc>(EMPTY_DOC);
  const docRef = useRef<Doc>(EMPTY_DOC);
  const follow = useRef<Follow>({ inFlight: false, adopted: null });
  const [loaded, setLoaded] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);
  const [drafts, setDrafts] = useState<Record<string, Draft>>({});
  const [sending, setSending] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  const [notice, setNotice] = useState<Notice>(null);
  const [railOpen, setRailOpen] = useState(true);
  const [deleting, setDeleting] = useState<string | null>(null);
  const composer = useRef<HTMLTextAreaElement>(null);
  const thread = useRef<HTMLDivElement>(null);
  const composerId = useId();
  const relay = useRelayFailing();

  const setDoc = (next: Doc) => {
    docRef.current = next;
    if (mounted.current) setDocState(next);
  };
  const show = (key: string, error = true) => mounted.current && setNotice({ key, error });
  const showError = (error: unknown) => show(errorText(errorCode(error), relay));

  // Listings can answer out of order (the readiness read beside one may be slow): a listing
  // replaces the document only when asked for after the one shown, and a change's own reply
  // outdates every listing asked for before it.
  const listings = useRef({ asked: 0, shown: 0 });
  const askListing = () => ++listings.current.asked;
  const showListing = (asked: number, next: Doc) => {
    if (asked < listings.current.shown) return;
    listings.current.shown = asked;
    setDoc(next);
  };
  const showChange = (next: Doc) => showListing(askListing(), next);
  const readDoc = () => {
    const asked = askListing();
    return client.workbenchList().then(
      (reply) => showListing(asked, toDoc(reply)),
      () => show("images.error.failed"),
    );
  };
  // Events that name what the page does not hold ask for the document; one read at a time.
  const rereadRef = useRef<(() => void) | null>(null);
  rereadRef.current ??= coalesced(() => readDoc());
  const readReadiness = () =>
    client.workbenchReadiness().then(
      (reply) => mounted.current && setReadiness(reply as Readiness),
      () => show("images.error.failed"),
    );
  const readBoth = async () => {
    const asked = askListing();
    const [r, d] = await Promise.all([client.workbenchReadiness(), client.workbenchList()]);
    if (!mounted.current) return { r: r as Readiness, d: toDoc(d) };
    setReadiness(r as Readiness);
    showListing(asked, toDoc(d));
    return { r: r as Readiness, d: toDoc(d) };
  };
  const refresh = () => readBoth().catch(() => show("images.error.failed"));

  // Opening: both reads, and a first conversation when there is none to show.
  useEffect(() => {
    (async () => {
      try {
        const { r, d } = await readBoth();
        if (d.selected_conversation_id === null && !r.store_corrupt && !r.store_incompatible) {
          await client.workbenchCreate();
          await readBoth();
        }
        if (mounted.current) setLoaded(true);
      } catch {
        if (mounted.current) setLoadFailed(true);
      }
    })();
  }, []);

  // The four events, for as long as the view is shown.
  useEffect(() => {
    const stops = EVENTS.map((name) =>
      client.onWorkbenchEvent(name, (payload) => {
        const out = applyEvent(follow.current, docRef.current, name, payload);
        follow.current = out.follow;
        if (out.doc !== docRef.current) setDoc(out.doc);
        if (out.then === "reread") rereadRef.current!();
        if (out.then === "done") {
          if (mounted.current) setSending(false);
          void refresh();
        }
      }),
    );
    return () => stops.forEach((stop) => stop.then((unlisten) => unlisten(), () => {}));
  }, []);

  // The thread follows its end, also when a picture has loaded.
  const toEnd = () => {
    const el = thread.current;
    if (el) el.scrollTop = el.scrollHeight;
  };
  useEffect(toEnd, [doc.messages, doc.jobs, doc.assets, pending]);
  // Focus for the composer once it is rendered (a starter may first create the conversation).
  const [focusWanted, setFocusWanted] = useState(0);
  useEffect(() => {
    if (focusWanted > 0) composer.current?.focus();
  }, [focusWanted]);

  const conversation = selectedConversation(doc);
  const draft = (conversation && drafts[conversation.id]) || EMPTY_DRAFT;
  const reason = readinessReason(readiness, doc, sending, relay);
  const sendable = canSend(reason, doc);
  const blocking = loaded ? blockingText(reason, routerText(readiness, relay)) : null;
  const messages = conversationMessages(doc, conversation?.id ?? null);

  const setDraft = (id: string, next: Draft) => mounted.current && setDrafts((all) => ({ ...all, [id]: next }));
  const editDraft = (change: Partial<Draft>) => conversation && setDraft(conversation.id, { ...draft, ...change });

  // Grows with the text, up to 160 pixels.
  useEffect(() => {
    const el = composer.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 160)}px`;
  }, [draft.text]);

  const send = async (forceImage: boolean) => {
    if (!conversation || !sendable) return;
    const sent = draft;
    const trimmed = sent.text.trim();
    if (!trimmed && !sent.reference) {
      show("images.error.empty");
      return;
    }
    setNotice(null);
    setSending(true);
    follow.current = { inFlight: true, adopted: null };
    setPending(trimmed);
    setDraft(conversation.id, EMPTY_DRAFT);
    try {
      const reply = await client.workbenchSend({
        conversation_id: conversation.id,
        text: sent.text,
        force_image: forceImage,
        reference_asset_id: sent.reference,
      });
      showChange(toDoc(reply));
      void readReadiness();
    } catch (error) {
      const code = errorCode(error);
      show(errorText(code, relay));
      let reread: Doc | null = null;
      if (code !== "WORKBENCH_BUSY") {
        try {
          reread = toDoc(await client.workbenchList());
          setDoc(reread);
        } catch {
          reread = null;
        }
      }
      if (restoresDraft(code, reread, conversation.id, trimmed)) setDraft(conversation.id, sent);
    } finally {
      follow.current = { ...follow.current, inFlight: false };
      if (mounted.current) {
        setSending(false);
        setPending(null);
      }
    }
  };

  const regenerate = async (job: Job) => {
    if (!conversation) return;
    setNotice(null);
    setSending(true);
    follow.current = { inFlight: true, adopted: null };
    try {
      const reply = await client.workbenchRegenerate({
        conversation_id: conversation.id,
        job_id: job.id,
        reference_asset_id: draft.reference,
      });
      showChange(afterRegenerate(docRef.current, reply));
    } catch (error) {
      showError(error);
    } finally {
      follow.current = { ...follow.current, inFlight: false };
      if (mounted.current) setSending(false);
    }
  };

  const cancel = () => client.workbenchCancel().catch(showError);
  // The window asks where; the page says where the picture went. A closed dialog is no error.
  const save = (assetId: string) => {
    setNotice(null);
    return client.workbenchSaveAsset(assetId).then(
      (path) => mounted.current && setNotice({ key: "apikey.status.saved", error: false, path }),
      // A file that could not be written says why, beside the workbench's own sentence.
      (error) =>
        errorCode(error) !== "WORKBENCH_CANCELLED" &&
        mounted.current &&
        setNotice({ key: errorText(errorCode(error), relay), error: true, failure: saveFailure(error) }),
    );
  };

  const useReference = (reply: unknown) => {
    const id = (reply as { id?: unknown } | null)?.id;
    if (conversation && typeof id === "string") setDraft(conversation.id, { ...draft, reference: id });
  };
  const pick = () =>
    client.workbenchPickReference().then(useReference, (error) => {
      if (errorCode(error) !== "WORKBENCH_CANCELLED") showError(error);
    });
  const importFile = async (files: readonly File[], paste: boolean) => {
    const file = offeredFile(files, paste);
    if (!file || !conversation) return false;
    if (file.size > MAX_REFERENCE_BYTES) {
      show("images.error.imageTooLarge");
      return true;
    }
    try {
      useReference(await client.workbenchImportBytes(new Uint8Array(await file.arrayBuffer())));
    } catch (error) {
      showError(error);
    }
    return true;
  };

  const setOptions = async (change: OptionsChange) => {
    if (!conversation) return;
    try {
      await client.workbenchSetOptions(optionsRequest(conversation, change));
    } catch (error) {
      showError(error);
    }
    await refresh();
  };

  const create = async () => {
    try {
      const created = (await client.workbenchCreate()) as { id?: unknown } | null;
      await refresh();
      if (typeof created?.id === "string") setDraft(created.id, EMPTY_DRAFT);
      return typeof created?.id === "string" ? created.id : null;
    } catch (error) {
      showError(error);
      return null;
    }
  };
  const select = async (id: string) => {
    try {
      const selected = await client.workbenchSelect(id);
      setDoc({ ...docRef.current, selected_conversation_id: typeof selected === "string" ? selected : id });
      await readDoc();
    } catch (error) {
      showError(error);
    }
  };
  const remove = async (id: string) => {
    setDeleting(null);
    try {
      const reply = await client.workbenchDelete(id);
      if (mounted.current) setDrafts(({ [id]: _gone, ...rest }) => rest);
      showChange(afterDelete(docRef.current, id, reply));
      await readDoc();
    } catch (error) {
      showError(error);
    }
  };
  const rebuild = async () => {
    try {
      await client.workbenchRebuild();
      show("images.rebuildDone", false);
      await refresh();
    } catch (error) {
      showError(error);
    }
  };
  const refreshCatalogs = () =>
    client.workbenchRefreshCatalogs().then((reply) => mounted.current && setReadiness(reply as Readiness), showError);

  const starter = async (key: string) => {
    let id = conversation?.id ?? null;
    if (id === null) id = await create();
    if (id === null) return;
    setDraft(id, { ...(drafts[id] ?? EMPTY_DRAFT), text: t(key) });
    setFocusWanted((n) => n + 1);
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    void importFile(Array.from(event.dataTransfer?.files ?? []), false);
  };
  const onPaste = (event: ClipboardEvent) => {
    const files = Array.from(event.clipboardData?.files ?? []);
    if (files.length === 0) return;
    event.preventDefault();
    void importFile(files, true);
  };

  // Starters stay offered without a conversation (they create one), unless the store is unusable.
  const storeBlocked = reason === "WORKBENCH_STORE_CORRUPT" || reason === "WORKBENCH_STORE_INCOMPATIBLE";
  const editWarning = showEditWarning(readiness, doc, draft, language);
  const allowedImages = readiness?.image_models.filter((m) => m.allowed) ?? [];
  const showPending = pending !== null && !messages.some((m) => m.role === "user" && m.visible_text === pending && pending !== "");

  return (
    <div class={railOpen ? "view-images" : "view-images rail-closed"} onDragOver={(e) => e.preventDefault()} onDrop={onDrop}>
      <aside class="wb-rail" aria-label={t("images.brand")}>
        <div class="wb-rail-head">
          <button type="button" class="button button-small" aria-expanded={railOpen} onClick={() => setRailOpen(!railOpen)}>
            {t(railOpen ? "images.history.collapse" : "images.history.expand")}
          </button>
          {railOpen && (
            <button type="button" class="button button-small" onClick={() => void create()} disabled={!loaded}>
              {t("images.newConversation")}
            </button>
          )}
        </div>
        {railOpen && (
          <>
            {doc.conversations.length === 0 ? (
              <p class="muted">{t("images.noConversations")}</p>
            ) : (
              <ul class="wb-conversations">
                {doc.conversations.map((c) => (
                  <ConversationRow
                    key={c.id}
                    conversation={c}
                    selected={c.id === doc.selected_conversation_id}
                    when={updatedText(c.updated_at, language)}
                    onSelect={() => void select(c.id)}
                    onDelete={() => setDeleting(c.id)}
                  />
                ))}
              </ul>
            )}
            <div class="wb-rail-foot">
              <p class="wb-conn" role="status">
                <span class={`light ${reason === "READY" ? "light-green" : reason === "WORKBENCH_BUSY" || reason === "WORKBENCH_CHECKING" ? "light-yellow" : "light-red"}`} aria-hidden="true" />
                {t(connectionText(reason))}
              </p>
              <button type="button" class="button button-small" onClick={refreshCatalogs}>
                {t("images.refreshReady")}
              </button>
              <p class="muted wb-small">{t("images.storageNotice")}</p>
            </div>
          </>
        )}
      </aside>

      <section class="wb-main" aria-label={conversation && !isUntitled(conversation) ? conversation.title : t("images.untitled")}>
        {loadFailed && (
          <p class="notice notice-error" role="alert">
            {t("images.error.failed")}
          </p>
        )}
        {!loaded && !loadFailed && <p role="status">{t("images.ready.checking")}</p>}
        {blocking && (
          <div class="notice notice-error wb-blocking" role="alert">
            <p>{t(blocking)}</p>
            {reason === "WORKBENCH_STORE_CORRUPT" && (
              <button type="button" class="button" onClick={rebuild}>
                {t("images.rebuild")}
              </button>
            )}
          </div>
        )}
        {notice && (
          <p class={notice.error ? "notice notice-error" : "notice"} role={notice.error ? "alert" : "status"}>
            {t(notice.key)}
            {notice.path && <SavedPath path={notice.path} />}
            <SaveFailureReason failure={notice.failure ?? null} />
          </p>
        )}

        <div class="wb-thread" ref={thread}>
          {loaded && messages.length === 0 && !showPending && (conversation || !storeBlocked) && (
            <div class="wb-empty">
              <p class="overline">{t("images.starterOverline")}</p>
              <h2>{t("images.emptyTitle")}</h2>
              <p class="muted">{t("images.emptyBody")}</p>
              <h3 class="wb-small">{t("images.suggestions")}</h3>
              <ul class="wb-starters">
                {STARTERS.map((s) => (
                  <li key={s.key}>
                    <button type="button" class="wb-starter" onClick={() => void starter(s.key)}>
                      <img src={s.picture} alt="" width={160} height={100} />
                      <span class="wb-starter-label">{t(`${s.key}.label`)}</span>
                      <span class="muted wb-small">{t(`${s.key}.desc`)}</span>
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          )}
          {messages.map((m) => (
            <MessageBubble
              key={m.id}
              message={m}
              jobs={doc.jobs}
              canRegenerate={sendable && !sending}
              relayFailing={relay}
              onQuote={(id) => editDraft({ reference: id })}
              onSave={(id) => void save(id)}
              onRegenerate={(job) => void regenerate(job)}
              onPicture={toEnd}
            />
          ))}
          {showPending && (
            <article class="wb-bubble wb-user">
              <p class="wb-who">{t("images.who.you")}</p>
              <p class="wb-text">{pending}</p>
            </article>
          )}
        </div>

        {sending && (
          <p class="wb-live muted" role="status">
            {t("images.live.banner")}
          </p>
        )}

        <div class="wb-composer">
          {draft.reference && (
            <div class="wb-reference">
              {pictureUrl(draft.reference) && <img src={pictureUrl(draft.reference)!} alt={t("images.referenceAlt")} width={40} height={40} />}
              <span>{t("images.referenceChip")}</span>
              <button type="button" class="button button-small" aria-label={t("images.clearReference")} onClick={() => editDraft({ reference: null })}>
                {t("images.clearReferenceShort")}
              </button>
            </div>
          )}
          <label for={composerId} class="visually-hidden">
            {t("images.composerPlaceholder")}
          </label>
          <textarea
            id={composerId}
            ref={composer}
            class="input wb-input"
            rows={2}
            placeholder={t("images.composerPlaceholder")}
            value={draft.text}
            disabled={!conversation}
            aria-describedby={`${composerId}-hint`}
            onInput={(e) => editDraft({ text: (e.target as HTMLTextAreaElement).value })}
            onPaste={onPaste}
            onKeyDown={(e) => {
              if (sendsOnKey(e.key, e.shiftKey, e.isComposing, e.keyCode)) {
                e.preventDefault();
                void send(false);
              }
            }}
          />
          <p id={`${composerId}-hint`} class="muted wb-small">
            {t("images.composerInputHint")}
          </p>
          {editWarning && (
            <p class="notice wb-small" role="status">
              {t("images.editWarning")}
            </p>
          )}
          <div class="wb-options">
            <LabelledSelect
              label="images.chatModel"
              value={conversation?.selected_chat_model ?? ""}
              disabled={!conversation}
              choices={chatModelChoices(readiness, conversation).map((m) => ({ value: m, text: m }))}
              onChange={(chat_model) => void setOptions({ chat_model })}
            />
            <LabelledSelect
              label="images.imageModel"
              value={conversation?.selected_image_model ?? ""}
              disabled={!conversation}
              choices={(readiness?.image_models ?? []).map((m) => ({ value: m.id, text: m.display_name, disabled: !m.allowed }))}
              onChange={(image_model) => void setOptions({ image_model })}
            />
            <LabelledSelect
              label="images.size"
              value={conversation?.selected_size ?? DEFAULT_SIZE}
              disabled={!conversation}
              choices={SIZES.map(([value, key]) => ({ value, text: t(key) }))}
              onChange={(size) => void setOptions({ size })}
            />
          </div>
          <div class="actions">
            <button type="button" class="button" aria-label={t("images.upload")} disabled={!conversation} onClick={pick}>
              {t("images.uploadShort")}
            </button>
            {sending ? (
              <button type="button" class="button button-danger" onClick={cancel}>
                {t("images.stop")}
              </button>
            ) : (
              <>
                <button type="button" class="button" disabled={!sendable || allowedImages.length === 0} onClick={() => void send(true)}>
                  {t("images.imagine")}
                </button>
                <button type="button" class="button button-primary" disabled={!sendable} onClick={() => void send(false)}>
                  {t("images.send")}
                </button>
              </>
            )}
          </div>
          <p class="muted wb-small">{t("images.composerHint")}</p>
        </div>
      </section>

      {deleting && (
        <ConfirmDialog
          title={t("images.deleteConfirmTitle")}
          description={t("images.deleteConfirm")}
          cancelLabel={t("images.deleteCancel")}
          confirmLabel={t("images.deleteAction")}
          danger
          onCancel={() => setDeleting(null)}
          onConfirm={() => void remove(deleting)}
        />
      )}
    </div>
  );
}

function ConversationRow(props: {
  conversation: Conversation;
  selected: boolean;
  when: string;
  onSelect: () => void;
  onDelete: () => void;
}) {
  const c = props.conversation;
  const title = isUntitled(c) ? t("images.untitled") : c.title;
  return (
    <li class={props.selected ? "wb-conversation wb-selected" : "wb-conversation"}>
      <button type="button" class="wb-select" aria-current={props.selected ? "true" : undefined} onClick={props.onSelect}>
        <span class="wb-title">{title}</span>
        {props.when && <span class="muted wb-small">{props.when}</span>}
      </button>
      <button
        type="button"
        class="button button-small"
        aria-label={`${t("images.deleteConversation")}${punctuation(language()).colon}${title}`}
        onClick={props.onDelete}
      >
        ×
      </button>
    </li>
  );
}

function MessageBubble(props: {
  message: Message;
  jobs: Job[];
  canRegenerate: boolean;
  relayFailing: boolean;
  onQuote: (assetId: string) => void;
  onSave: (assetId: string) => void;
  onRegenerate: (job: Job) => void;
  onPicture: () => void;
}) {
  const m = props.message;
  const user = m.role === "user";
  const reference = user ? pictureUrl(m.reference_asset_id) : null;
  const jobs = m.job_ids.map((id) => props.jobs.find((j) => j.id === id)).filter((j): j is Job => j !== undefined);
  return (
    <article class={user ? "wb-bubble wb-user" : "wb-bubble wb-assistant"}>
      <p class="wb-who">{t(user ? "images.who.you" : "images.who.assistant")}</p>
      {m.visible_text && <p class="wb-text">{m.visible_text}</p>}
      {!user && m.phase && phaseText(m.phase) && (
        <p class="muted wb-small" role="status">
          {t(phaseText(m.phase)!)}
        </p>
      )}
      {!user && m.error_kind && <p class="notice notice-error wb-small">{t(errorText(m.error_kind, props.relayFailing))}</p>}
      {reference && (
        <figure class="wb-figure">
          <img src={reference} alt={t("images.referenceAlt")} onLoad={props.onPicture} />
          <figcaption class="muted wb-small">{t("images.referenceLabel")}</figcaption>
        </figure>
      )}
      {jobs.map((job) => {
        const picture = pictureUrl(job.output_asset_id);
        return (
          <div class="wb-job" key={job.id}>
            {job.status === "succeeded" && picture ? (
              <>
                <img class="wb-picture" src={picture} alt={t("images.generatedAlt")} onLoad={props.onPicture} />
                <div class="actions">
                  <button type="button" class="button button-small" onClick={() => props.onQuote(job.output_asset_id!)}>
                    {t("images.quote")}
                  </button>
                  <button type="button" class="button button-small" onClick={() => props.onSave(job.output_asset_id!)}>
                    {t("images.save")}
                  </button>
                </div>
              </>
            ) : (
              <p class={job.status === "running" ? "muted wb-small" : "notice notice-error wb-small"}>
                {t(jobStatusText(job.status))}
                {job.error_kind ? ` · ${t(errorText(job.error_kind, props.relayFailing))}` : ""}
              </p>
            )}
            <button type="button" class="button button-small" disabled={!props.canRegenerate} onClick={() => props.onRegenerate(job)}>
              {t("images.regenerate")}
            </button>
          </div>
        );
      })}
    </article>
  );
}
