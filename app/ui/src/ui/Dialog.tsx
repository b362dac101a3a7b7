import { useEffect, useRef, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { X } from "lucide-react";
import { useT } from "../i18n/provider";
import { cn } from "./cn";

export type CloseReason = "Esc" | "outside" | "✕";

const focusable =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Drawn: where the webview can tell, not hidden by display or visibility.
function drawn(el: HTMLElement) {
  const check = (el as HTMLElement & { checkVisibility?: (o?: object) => boolean }).checkVisibility;
  return check ? check.call(el, { visibilityProperty: true }) : !el.closest("[hidden]");
}

export function focusableIn(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(focusable)].filter(
    (el) => el !== panel && el.tabIndex !== -1 && drawn(el),
  );
}

// A modal dialog at the end of the body: everything behind it is inert,
// Tab and Shift+Tab cycle inside it, and focus returns where it was.
export function Dialog({
  title,
  onClose,
  initialFocus,
  wide = false,
  wrapTitle = false,
  footer,
  children,
}: {
  title: string;
  onClose?: (reason: CloseReason) => void;
  initialFocus?: RefObject<HTMLElement>;
  wide?: boolean;
  wrapTitle?: boolean;
  footer?: ReactNode;
  children: ReactNode;
}) {
  const t = useT();
  const panel = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const root = document.getElementById("root");
    root?.setAttribute("inert", "");
    (initialFocus?.current ?? panel.current)?.focus({ preventScroll: true });
    return () => {
      root?.removeAttribute("inert");
      const now = document.activeElement;
      const nowhere = !now || now === document.body;
      if (before && before.isConnected && (nowhere || panel.current?.contains(now))) {
        before.focus({ preventScroll: true });
      }
    };
  }, []);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape" && !event.nativeEvent.isComposing) {
      if (close.current) {
        event.preventDefault();
        close.current("Esc");
      }
      return;
    }
    if (event.key !== "Tab" || !panel.current) return;
    const items = focusableIn(panel.current);
    if (items.length === 0) {
      event.preventDefault();
      panel.current.focus();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement as HTMLElement | null;
    const inside = active !== null && panel.current.contains(active) && active !== panel.current;
    if (event.shiftKey && (!inside || active === first)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (!inside || active === last)) {
      event.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    <div
      className="dialog-backdrop"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) close.current?.("outside");
      }}
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        className={cn("dialog-panel", wide && "dialog-wide")}
        onKeyDown={onKeyDown}
      >
        <div className="dialog-head">
          <h2 className={cn("dialog-title", wrapTitle && "dialog-title-wrap")}>{title}</h2>
          {onClose && (
            <button
              type="button"
              className="button-close"
              aria-label={t("common.close")}
              title={t("common.close")}
              onClick={() => close.current?.("✕")}
            >
              <X size={16} aria-hidden="true" />
            </button>
          )}
        </div>
        <div className="dialog-body">{children}</div>
        {footer && <div className="dialog-foot">{footer}</div>}
      </div>
    </div>,
    document.body,
  );
}
