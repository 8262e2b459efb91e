// The model-configuration form of one agent. Number and JSON fields keep their own text: a text
// that is not a valid value is not applied, shows its error and counts as a local draft.
import { useEffect, useId, useState } from "preact/hooks";
import { language, punctuation, t, tCount } from "../../i18n";
import { CODEX_SCOPE_KEY, failureText, parseExtra, parseWhole, type Agent } from "./agents.logic";

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

export interface FormProps {
  agent: Agent;
  config: Obj;
  catalog: string[];
  disabled: boolean;
  onChange: (config: Obj) => void;
  // A field whose text is not applied (true) or is again (false).
  onDraft: (field: string, pending: boolean) => void;
}

const without = (o: Obj, key: string): Obj => {
  const { [key]: _drop, ...rest } = o;
  return rest;
};
const put = (o: Obj, key: string, value: unknown): Obj => (value === undefined ? without(o, key) : { ...o, [key]: value });

function ModelSelect(props: { label: string; value: string; catalog: string[]; disabled: boolean; onChange: (v: string) => void }) {
  const id = useId();
  const options = props.value && !props.catalog.includes(props.value) ? [props.value, ...props.catalog] : props.catalog;
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <select id={id} class="input" value={props.value} disabled={props.disabled} onChange={(e) => props.onChange(e.currentTarget.value)}>
        <option value="">{t("agents.chooseModel")}</option>
        {options.map((m) => (
          <option key={m} value={m}>
            {m}
          </option>
        ))}
      </select>
    </div>
  );
}

function ChoiceSelect(props: { label: string; value: string | undefined; choices: readonly string[]; disabled: boolean; onChange: (v: string | undefined) => void }) {
  const id = useId();
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <select id={id} class="input" value={props.value ?? ""} disabled={props.disabled} onChange={(e) => props.onChange(e.currentTarget.value || undefined)}>
        <option value="">{t("agents.unset")}</option>
        {props.choices.map((c) => (
          <option key={c} value={c}>
            {c}
          </option>
        ))}
      </select>
    </div>
  );
}

function NumberField(props: { field: string; label: string; value: unknown; disabled: boolean; onChange: (v: number | undefined) => void; onDraft: FormProps["onDraft"] }) {
  const id = useId();
  const [text, setText] = useState(typeof props.value === "number" ? String(props.value) : "");
  const parsed = parseWhole(text);
  useEffect(() => () => props.onDraft(props.field, false), []);
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <input
        id={id}
        class="input"
        inputMode="numeric"
        value={text}
        disabled={props.disabled}
        aria-invalid={parsed === null}
        onInput={(e) => {
          const next = e.currentTarget.value;
          setText(next);
          const value = parseWhole(next);
          props.onDraft(props.field, value === null);
          if (value !== null) props.onChange(value);
        }}
      />
      {parsed === null && <p class="field-error">{t("agents.error.config.positiveInteger")}</p>}
    </div>
  );
}

// A JSON object field; `parse` checks the text and gives the value to apply.
function JsonField(props: {
  field: string;
  label: string;
  value: unknown;
  disabled: boolean;
  parse: (text: string) => { value?: Obj; error?: { path: string; rule: string } };
  onChange: (v: Obj | undefined) => void;
  onDraft: FormProps["onDraft"];
}) {
  const id = useId();
  const [text, setText] = useState(isObj(props.value) && Object.keys(props.value).length > 0 ? JSON.stringify(props.value, null, 2) : "");
  const result = props.parse(text);
  useEffect(() => () => props.onDraft(props.field, false), []);
  const apply = (next: string) => {
    setText(next);
    const r = props.parse(next);
    props.onDraft(props.field, r.error !== undefined);
    if (!r.error) props.onChange(r.value);
  };
  return (
    <div class="field field-wide">
      <label for={id}>{props.label}</label>
      <textarea id={id} class="input json" rows={4} value={text} disabled={props.disabled} aria-invalid={!!result.error} onInput={(e) => apply(e.currentTarget.value)} />
      <div class="actions">
        <button type="button" class="button button-small" disabled={props.disabled || !!result.error || !result.value} onClick={() => apply(JSON.stringify(result.value, null, 2))}>
          {t("agents.formatJson")}
        </button>
        {result.error ? (
          <span class="field-error">{failureText(result.error)}</span>
        ) : (
          result.value && <span class="muted">{t("agents.extraValid")}</span>
        )}
      </div>
    </div>
  );
}

const plainObject = (text: string) => parseExtra(text, "", []);

function ClaudeForm(p: FormProps & { section: Obj; set: (s: Obj) => void }) {
  const { section, set, disabled, catalog } = p;
  const primary = isObj(section.primary) ? section.primary : { model: "" };
  const role = (name: string) => {
    const value = section[name];
    const inherit = isObj(value) && value.inherit_primary === true;
    const model = isObj(value) && typeof value.model === "string" ? value.model : "";
    return (
      <fieldset class="role" key={name}>
        <legend>{name}</legend>
        <label class="check">
          <input type="checkbox" checked={inherit} disabled={disabled} onChange={(e) => set({ ...section, [name]: e.currentTarget.checked ? { inherit_primary: true } : { model: "" } })} />
          {t("agents.inheritPrimary", { role: name })}
        </label>
        {!inherit && <ModelSelect label={`${name}${punctuation(language()).colon}${t("agents.roleModel")}`} value={model} catalog={catalog} disabled={disabled} onChange={(m) => set({ ...section, [name]: { ...(isObj(value) ? without(value, "inherit_primary") : {}), model: m } })} />}
      </fieldset>
    );
  };
  const fable = section.fable !== undefined && section.fable !== null;
  const extraText = (text: string) => {
    const r = parseExtra(text, "/claude/extra");
    if (!r.value) return r;
    // Claude Code keeps its extra values as texts.
    return { value: Object.fromEntries(Object.entries(r.value).map(([k, v]) => [k, typeof v === "string" ? v : JSON.stringify(v)])) };
  };
  return (
    <div class="form-grid">
      <ModelSelect label={t("agents.primaryModel")} value={String(primary.model ?? "")} catalog={catalog} disabled={disabled} onChange={(m) => set({ ...section, primary: { ...primary, model: m } })} />
      <NumberField field="claude.context_window" label={t("agents.claudeContextWindow")} value={section.context_window} disabled={disabled} onDraft={p.onDraft} onChange={(v) => set(put(section, "context_window", v))} />
      <NumberField field="claude.max_output_tokens" label={t("agents.claudeMaxOutputTokens")} value={section.max_output_tokens} disabled={disabled} onDraft={p.onDraft} onChange={(v) => set(put(section, "max_output_tokens", v))} />
      {role("haiku")}
      {role("sonnet")}
      {role("opus")}
      <label class="check field-wide">
        <input type="checkbox" checked={fable} disabled={disabled} onChange={(e) => set(e.currentTarget.checked ? { ...section, fable: { inherit_primary: true } } : without(section, "fable"))} />
        {t("agents.enableFable")}
      </label>
      {fable && role("fable")}
      <JsonField field="claude.extra" label={t("agents.extraJson")} value={section.extra} disabled={disabled} parse={extraText} onDraft={p.onDraft} onChange={(v) => set(put(section, "extra", v))} />
    </div>
  );
}

const EFFORT = ["none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"] as const;
const SUMMARY = ["auto", "concise", "detailed", "none"] as const;
const VERBOSITY = ["low", "medium", "high"] as const;
const SCOPES = ["total", "body_after_prefix"] as const;

function CodexForm(p: FormProps & { section: Obj; set: (s: Obj) => void }) {
  const { section, set, disabled, catalog } = p;
  const extra = isObj(section.extra) ? section.extra : {};
  const scope = typeof extra[CODEX_SCOPE_KEY] === "string" ? (extra[CODEX_SCOPE_KEY] as string) : undefined;
  const withExtra = (next: Obj) => set(put(section, "extra", Object.keys(next).length > 0 ? next : undefined));
  return (
    <div class="form-grid">
      <ModelSelect label={t("agents.activeModel")} value={String(section.model ?? "")} catalog={catalog} disabled={disabled} onChange={(m) => set({ ...section, model: m })} />
      <NumberField field="codex.context_window" label={t("agents.contextWindow")} value={section.context_window} disabled={disabled} onDraft={p.onDraft} onChange={(v) => set(put(section, "context_window", v))} />
      <NumberField field="codex.auto_compact_token_limit" label={t("agents.compactLimit")} value={section.auto_compact_token_limit} disabled={disabled} onDraft={p.onDraft} onChange={(v) => set(put(section, "auto_compact_token_limit", v))} />
      <ChoiceSelect label={t("agents.compactScope")} value={scope} choices={SCOPES} disabled={disabled} onChange={(v) => withExtra(put(extra, CODEX_SCOPE_KEY, v))} />
      <ChoiceSelect label={t("agents.reasoningEffort")} value={section.reasoning_effort as string | undefined} choices={EFFORT} disabled={disabled} onChange={(v) => set(put(section, "reasoning_effort", v))} />
      <ChoiceSelect label={t("agents.reasoningSummary")} value={section.reasoning_summary as string | undefined} choices={SUMMARY} disabled={disabled} onChange={(v) => set(put(section, "reasoning_summary", v))} />
      <ChoiceSelect label={t("agents.verbosity")} value={section.verbosity as string | undefined} choices={VERBOSITY} disabled={disabled} onChange={(v) => set(put(section, "verbosity", v))} />
      <JsonField
        field="codex.extra"
        label={t("agents.extraJson")}
        value={without(extra, CODEX_SCOPE_KEY)}
        disabled={disabled}
        parse={(text) => parseExtra(text, "/codex/extra", [CODEX_SCOPE_KEY])}
        onDraft={p.onDraft}
        onChange={(v) => withExtra({ ...(v ?? {}), ...(scope ? { [CODEX_SCOPE_KEY]: scope } : {}) })}
      />
    </div>
  );
}

const FLAGS = ["reasoning", "attachment", "tool_call", "temperature"] as const;
const MODALITIES = ["text", "audio", "image", "video", "pdf"] as const;
const INTERLEAVED = ["true", "reasoning", "reasoning_content", "reasoning_details"] as const;

function OpenCodeModel(p: FormProps & { id: string; model: Obj; setModel: (m: Obj | undefined) => void }) {
  const { id, model, setModel, disabled } = p;
  const limit = isObj(model.limit) ? model.limit : {};
  const modalities = isObj(model.modalities) ? model.modalities : {};
  const nameId = useId();
  const interleaved = model.interleaved === true ? "true" : isObj(model.interleaved) ? String(model.interleaved.field) : undefined;
  const setLimit = (key: string, v: number | undefined) => {
    const next = put(limit, key, v);
    setModel(put(model, "limit", Object.keys(next).length > 0 ? { context: 0, output: 0, ...next } : undefined));
  };
  const toggleModality = (side: "input" | "output", m: string, on: boolean) => {
    const current = Array.isArray(modalities[side]) ? (modalities[side] as string[]) : [];
    const next = on ? [...current, m] : current.filter((x) => x !== m);
    const all = { ...modalities, [side]: next };
    setModel(put(model, "modalities", (all.input as string[] | undefined)?.length || (all.output as string[] | undefined)?.length ? all : undefined));
  };
  return (
    <fieldset class="opencode-model">
      <legend class="mono">{id}</legend>
      <div class="form-grid">
        <div class="field">
          <label for={nameId}>{t("agents.displayName")}</label>
          <input id={nameId} class="input" value={typeof model.name === "string" ? model.name : ""} disabled={disabled} onInput={(e) => setModel(put(model, "name", e.currentTarget.value || undefined))} />
        </div>
        {FLAGS.map((flag) => (
          <ChoiceSelect key={flag} label={flag} value={typeof model[flag] === "boolean" ? String(model[flag]) : undefined} choices={["true", "false"]} disabled={disabled} onChange={(v) => setModel(put(model, flag, v === undefined ? undefined : v === "true"))} />
        ))}
        <NumberField field={`opencode.${id}.context`} label={t("agents.contextLimit")} value={limit.context || undefined} disabled={disabled} onDraft={p.onDraft} onChange={(v) => setLimit("context", v)} />
        <NumberField field={`opencode.${id}.output`} label={t("agents.outputLimit")} value={limit.output || undefined} disabled={disabled} onDraft={p.onDraft} onChange={(v) => setLimit("output", v)} />
        <ChoiceSelect label={t("agents.interleaved")} value={interleaved} choices={INTERLEAVED} disabled={disabled} onChange={(v) => setModel(put(model, "interleaved", v === undefined ? undefined : v === "true" ? true : { field: v }))} />
        {(["input", "output"] as const).map((side) => (
          <fieldset key={side} class="modalities">
            <legend>{t(`agents.modalities.${side}`)}</legend>
            {MODALITIES.map((m) => (
              <label key={m} class="check">
                <input type="checkbox" disabled={disabled} checked={Array.isArray(modalities[side]) && (modalities[side] as string[]).includes(m)} onChange={(e) => toggleModality(side, m, e.currentTarget.checked)} />
                {m}
              </label>
            ))}
          </fieldset>
        ))}
        <JsonField field={`opencode.${id}.options`} label={t("agents.optionsJson")} value={model.options} disabled={disabled} parse={plainObject} onDraft={p.onDraft} onChange={(v) => setModel(put(model, "options", v))} />
        <JsonField field={`opencode.${id}.variants`} label={t("agents.variantsJson")} value={model.variants} disabled={disabled} parse={plainObject} onDraft={p.onDraft} onChange={(v) => setModel(put(model, "variants", v))} />
        <JsonField field={`opencode.${id}.extra`} label={t("agents.modelExtraJson")} value={model.extra} disabled={disabled} parse={plainObject} onDraft={p.onDraft} onChange={(v) => setModel(put(model, "extra", v))} />
      </div>
      <button type="button" class="button button-small" disabled={disabled} onClick={() => setModel(undefined)}>
        {t("agents.operation.delete")} {id}
      </button>
    </fieldset>
  );
}

function OpenCodeForm(p: FormProps & { section: Obj; set: (s: Obj) => void }) {
  const { section, set, disabled, catalog } = p;
  const models = isObj(section.models) ? section.models : {};
  const ids = Object.keys(models).sort();
  const [adding, setAdding] = useState("");
  const addable = catalog.filter((m) => !ids.includes(m));
  const defaultId = useId();
  return (
    <div class="opencode">
      <div class="form-grid">
        <ModelSelect label={t("agents.opencodeModels")} value={adding} catalog={addable} disabled={disabled} onChange={setAdding} />
        <div class="field field-end">
          <button
            type="button"
            class="button"
            disabled={disabled || !adding}
            onClick={() => {
              set({ ...section, models: { ...models, [adding]: {} }, default_model: section.default_model || adding });
              setAdding("");
            }}
          >
            {t("agents.operation.create")}
          </button>
        </div>
        <div class="field">
          <label for={defaultId}>{t("agents.defaultModel")}</label>
          <select id={defaultId} class="input" value={String(section.default_model ?? "")} disabled={disabled} onChange={(e) => set({ ...section, default_model: e.currentTarget.value })}>
            <option value="">{t("agents.unset")}</option>
            {ids.map((id) => (
              <option key={id} value={id}>
                {id}
              </option>
            ))}
          </select>
        </div>
      </div>
      {ids.map((id) => (
        <OpenCodeModel
          key={id}
          {...p}
          id={id}
          model={isObj(models[id]) ? (models[id] as Obj) : {}}
          setModel={(m) => {
            const next = m === undefined ? without(models, id) : { ...models, [id]: m };
            set({ ...section, models: next, default_model: m === undefined && section.default_model === id ? "" : section.default_model });
          }}
        />
      ))}
    </div>
  );
}

export function ModelForm(p: FormProps) {
  const section = isObj(p.config[p.agent]) ? (p.config[p.agent] as Obj) : {};
  const set = (s: Obj) => p.onChange({ ...p.config, [p.agent]: s });
  if (p.agent === "claude") return <ClaudeForm {...p} section={section} set={set} />;
  if (p.agent === "codex") return <CodexForm {...p} section={section} set={set} />;
  return <OpenCodeForm {...p} section={section} set={set} />;
}

// The discovered models, with a search that keeps names holding the text in any letter case.
export function CatalogRail(props: { catalog: string[] }) {
  const [search, setSearch] = useState("");
  const id = useId();
  const shown = props.catalog.filter((m) => m.toLowerCase().includes(search.toLowerCase()));
  return (
    <section class="catalog" aria-label={t("agents.catalogLabel")}>
      <h3>{t("agents.commonCatalog")}</h3>
      <p class="muted">{tCount("agents.modelCount", props.catalog.length)}</p>
      <label for={id} class="visually-hidden">
        {t("agents.catalogSearch")}
      </label>
      <input id={id} class="input" type="search" placeholder={t("agents.catalogSearch")} value={search} onInput={(e) => setSearch(e.currentTarget.value)} />
      {shown.length === 0 ? (
        <p class="muted">{t("agents.catalogEmptySearch")}</p>
      ) : (
        <ul class="catalog-list">
          {shown.map((m) => (
            <li key={m} class="mono">
              {m}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
