// The listen address override: a port of our own when the default one is reserved, and the way
// back to the default address.
import { useId, useState } from "preact/hooks";
import { client, errorCode } from "../../client";
import { t } from "../../i18n";
import { useMounted } from "../shared";
import type { ListenConfig } from "./records";
import { listenFailureKey, parsePortField } from "./router.logic";

export interface ListenOverrideProps {
  offerPort: boolean;
  config: ListenConfig | null;
  readError: string | null;
  address: string;
  lifecycleBusy: boolean;
  onBusy: (busy: boolean) => void;
}

export function ListenOverride(props: ListenOverrideProps) {
  const mounted = useMounted();
  const fieldId = useId();
  const [port, setPort] = useState("");
  const [busy, setBusy] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [errorKey, setErrorKey] = useState<string | null>(null);
  const offerReset = props.config?.overridden === true || props.readError === "LISTEN_OVERRIDE_INVALID";
  if (!props.offerPort && !offerReset && !restarting) return null;

  const disabled = busy || restarting || props.lifecycleBusy;
  const run = async (call: () => Promise<unknown>) => {
    setBusy(true);
    setErrorKey(null);
    props.onBusy(true);
    try {
      await call();
      if (mounted.current) setRestarting(true);
    } catch (error) {
      if (mounted.current) setErrorKey(listenFailureKey(errorCode(error)));
    } finally {
      props.onBusy(false);
      if (mounted.current) setBusy(false);
    }
  };
  const apply = (event: Event) => {
    event.preventDefault();
    const value = parsePortField(port);
    if (value === null) {
      setErrorKey("router.listenOverride.invalidPort");
      return;
    }
    run(() => client.routerSetListenOverride(value));
  };

  return (
    <section class="card listen-override">
      <p class="overline">{t("router.listenOverride.overline")}</p>
      <h3>{t("router.listenOverride.heading")}</h3>
      <p class="muted">{t("router.listenOverride.detail")}</p>
      {props.offerPort && (
        <form class="port-form" onSubmit={apply} noValidate>
          <label for={fieldId}>{t("router.listenOverride.portLabel")}</label>
          <div class="port-field">
            <span class="mono" aria-hidden="true">
              {t("router.listenOverride.hostPrefix")}
            </span>
            <input
              id={fieldId}
              class="input mono"
              inputMode="numeric"
              autoComplete="off"
              value={port}
              disabled={disabled}
              onInput={(e) => setPort((e.target as HTMLInputElement).value)}
            />
            <button type="submit" class="button button-primary" disabled={disabled}>
              {t("router.listenOverride.apply")}
            </button>
          </div>
        </form>
      )}
      {offerReset && (
        <div class="reset">
          <p>
            {props.readError === "LISTEN_OVERRIDE_INVALID"
              ? t("router.listenOverride.invalidConfig")
              : t("router.listenOverride.resetHint", { listen: props.config?.listen_addr ?? props.address })}
          </p>
          <button type="button" class="button" disabled={disabled} onClick={() => run(() => client.routerClearListenOverride())}>
            {t("router.listenOverride.reset")}
          </button>
        </div>
      )}
      {restarting && (
        <p class="notice" role="status">
          {t("router.listenOverride.restarting")}
        </p>
      )}
      {errorKey && (
        <p class="notice notice-error" role="alert">
          {t(errorKey)}
        </p>
      )}
    </section>
  );
}
