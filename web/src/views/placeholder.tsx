import { t, useLanguage } from "../i18n";

// Stands in for a view that is not built yet.
export function Placeholder() {
  useLanguage();
  return (
    <section class="card placeholder">
      <p class="overline">{t("placeholder.overline")}</p>
      <h2>{t("placeholder.heading")}</h2>
      <p>{t("placeholder.description")}</p>
      <p class="muted">{t("placeholder.waiting")}</p>
    </section>
  );
}
