// The confirmation before an unsaved Agent configuration draft is thrown away.
import { t } from "../i18n";
import { ConfirmDialog } from "../ui/Dialog";

export function LeaveDialog(props: { opener?: HTMLElement | null; onCancel: () => void; onConfirm: () => void }) {
  return (
    <ConfirmDialog
      overline={t("agents.leave.overline")}
      title={t("agents.leave.title")}
      description={t("agents.leave.description")}
      cancelLabel={t("agents.leave.cancel")}
      confirmLabel={t("agents.leave.confirm")}
      danger
      opener={props.opener}
      onCancel={props.onCancel}
      onConfirm={props.onConfirm}
    />
  );
}
