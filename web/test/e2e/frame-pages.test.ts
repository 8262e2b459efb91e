// The frame's own screens through the page checks that every view's screenshots go through.
import { after, test } from "node:test";
import { lookup, TABLES, type Language } from "../../src/i18n";
import { canned, checkPage, closeBrowser, ok, open } from "./harness";

after(closeBrowser);

for (const language of ["zh-CN", "en"] as Language[]) {
  const t = (key: string) => lookup(TABLES, language, key);
  const storage = { "quorlane.language": language };

  test(`frame and identity gate pass the page checks (${language})`, async () => {
    const h = await open({ storage, replies: { update_check: ok(canned("update_check.available")) } });
    await checkPage(h, {
      shot: `frame-${language}`,
      texts: [t("app.controlDesk"), t("nav.router"), t("section.router.title"), t("app.localMode")],
    });
    await h.page.getByRole("button", { name: t("app.sidebarCollapse") }).click();
    await checkPage(h, { shot: `frame-collapsed-${language}`, texts: [t("nav.routerShort")] });
    await h.expectClean();
    await h.close();

    const gate = await open({
      storage,
      replies: { identity_status: ok(canned("identity_status.disconnected")) },
      waitFor: ".gate",
    });
    await checkPage(gate, {
      shot: `identity-gate-${language}`,
      texts: [t("identity.title"), t("identity.phase.disconnected"), t("identity.connect")],
    });
    await gate.expectClean();
    await gate.close();
  });
}
