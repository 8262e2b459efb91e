// A modal confirmation: Cancel takes the focus first, Tab and Shift+Tab stay inside, Escape
// cancels, and the focus goes back to where it was when the dialog closes.
import type { ComponentChildren } from "preact";
import { useId, useLayoutEffect, useRef } from "preact/hooks";

export interface ConfirmDialogProps {
  overline?: string;
  title: string;
  description?: ComponentChildren;
  cancelLabel: string;
  confirmLabel: string;
  danger?: boolean;
  busy?: boolean;
  onCancel: () => void;
  onConfirm: () => void;
  // Where the focus goes back to; by default the element focused when the dialog opened.
  opener?: HTMLElement | null;
  children?: ComponentChildren;
}

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Keeps Tab inside `container`, calls `onEscape` for Escape and gives the focus back, when the
// component goes away, to `opener` or else to the element that had it when it came.
export function useModalFocus(
  container: { current: HTMLElement | null },
  onEscape: () => void,
  returnTo?: HTMLElement | null,
): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useLayoutEffect(() => {
    const opener = returnTo ?? (document.activeElement instanceof HTMLElement ? document.activeElement : null);
    const onKey = (event: KeyboardEvent) => {
      const box = container.current;
      if (!box) return;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        escape.current();
        return;
      }
      if (event.key !== "Tab") return;
      const items = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (items.length === 0) {
        event.preventDefault();
        return;
      }
      const first = items[0]!;
      const last = items[items.length - 1]!;
      const active = document.activeElement;
      if (event.shiftKey && (active === first || !box.contains(active))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !box.contains(active))) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      // After the render that removes the dialog, which may also make the page behind it
      // focusable again.
      if (opener) queueMicrotask(() => opener.isConnected && opener.focus());
    };
    // Once per dialog: the opener is the one it came with.
  }, [container]);
}

export function ConfirmDialog(props: ConfirmDialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const descriptionId = useId();
  useModalFocus(box, props.onCancel, props.opener);
  useLayoutEffect(() => cancel.current?.focus(), []);
  return (
    <div class="dialog-backdrop">
      <div
        ref={box}
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={props.description ? descriptionId : undefined}
      >
        {props.overline && <p class="overline">{props.overline}</p>}
        <h2 id={titleId} class="dialog-title">
          {props.title}
        </h2>
        {props.description && (
          <div id={descriptionId} class="dialog-description">
            {props.description}
          </div>
        )}
        {props.children}
        <div class="dialog-actions">
          <button ref={cancel} type="button" class="button" onClick={props.onCancel}>
            {props.cancelLabel}
          </button>
          <button
            type="button"
            class={props.danger ? "button button-danger" : "button button-primary"}
            disabled={props.busy}
            onClick={props.onConfirm}
          >
            {props.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
