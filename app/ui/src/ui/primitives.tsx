// The controls every view draws with, so the views share one look and one
// behaviour. A control whose command runs is marked busy: it looks disabled,
// stays focusable and ignores presses.
import {
  forwardRef,
  useLayoutEffect,
  useRef,
  type ButtonHTMLAttributes,
  type HTMLAttributes,
  type MouseEvent,
  type ReactNode,
} from "react";
import { cn } from "./cn";

export type ButtonVariant =
  | "secondary"
  | "primary"
  | "ghost"
  | "danger"
  | "destructive"
  | "dangerQuiet"
  | "dangerSolid";
export type ButtonSize = "default" | "sm" | "xs" | "block" | "icon" | "iconBlock" | "close";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  busy?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", size = "default", busy = false, className, type = "button", onClick, ...rest },
  ref,
) {
  const marked = busy || rest["aria-disabled"] === true || rest["aria-disabled"] === "true";
  return (
    <button
      ref={ref}
      type={type}
      className={cn("btn", `btn-${variant}`, `btn-${size}`, className)}
      {...rest}
      aria-disabled={marked ? true : undefined}
      onClick={(event) => {
        if (marked) {
          event.preventDefault();
          return;
        }
        onClick?.(event);
      }}
    />
  );
});

export function Card({
  as: As = "div",
  className,
  ...rest
}: HTMLAttributes<HTMLElement> & { as?: "div" | "section" | "ul" | "ol" }) {
  return <As className={cn("card", className)} {...rest} />;
}

export type RowDensity = "setting" | "option" | "person" | "event" | "well" | "flush";

export function Row({ density = "setting", className, ...rest }: HTMLAttributes<HTMLDivElement> & { density?: RowDensity }) {
  return <div className={cn("row", `row-${density}`, className)} {...rest} />;
}

export function Switch({
  id,
  checked,
  onChange,
  onClick,
  disabled,
  label,
  title,
  describedBy,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  onClick?: (event: MouseEvent<HTMLButtonElement>) => void;
  disabled?: boolean;
  label?: string;
  title?: string;
  describedBy?: string;
  id?: string;
}) {
  return (
    <button
      id={id}
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      aria-describedby={describedBy}
      title={title}
      disabled={disabled}
      className="switch"
      onClick={(event) => {
        onClick?.(event);
        if (!event.defaultPrevented) onChange(!checked);
      }}
    >
      <span className="switch-thumb" aria-hidden="true" />
    </button>
  );
}

export function Checkbox({
  checked,
  onChange,
  held = false,
  disabled = false,
  children,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  held?: boolean;
  disabled?: boolean;
  children: ReactNode;
}) {
  return (
    <label className="checkbox">
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        aria-disabled={held ? true : undefined}
        onChange={(event) => {
          if (!held) onChange(event.target.checked);
        }}
      />
      <span>{children}</span>
    </label>
  );
}

export function Spinner({ label }: { label?: string }) {
  return (
    <span className="spinner-wrap">
      <span className="spinner" aria-hidden="true" />
      {label && <span className="sr-only">{label}</span>}
    </span>
  );
}

// One line cut in the middle: the head gives way with an ellipsis, the tail
// (the last min(12, half) characters) stays whole; the ellipsis is drawn, so
// the text read out stays whole. Measured only on a change of text and on
// resize.
export function MiddleCut({
  text,
  title,
  align = "start",
  logName,
  className,
  translate,
}: {
  text: string;
  title?: string;
  align?: "start" | "center" | "end";
  logName?: string;
  className?: string;
  translate?: "no";
}) {
  const chars = [...text];
  const keep = Math.min(12, Math.floor(chars.length / 2));
  const head = chars.slice(0, chars.length - keep).join("");
  const tail = chars.slice(chars.length - keep).join("");
  const headRef = useRef<HTMLSpanElement>(null);
  const said = useRef<string>("");
  useLayoutEffect(() => {
    const el = headRef.current;
    if (!logName || !el) return;
    const measure = () => {
      const cut = el.scrollWidth > el.clientWidth;
      const line = cut
        ? `[layout] ${logName}: cut in the middle — the head needs ${el.scrollWidth} px, has ${el.clientWidth}; the last ${keep} characters kept whole`
        : `[layout] ${logName}: whole (${chars.length} characters)`;
      if (line !== said.current) {
        said.current = line;
        console.debug(line);
      }
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(measure);
    watch.observe(el.parentElement ?? el);
    return () => watch.disconnect();
  }, [text, logName]);
  return (
    <span
      className={cn("middle-cut", `middle-cut-${align}`, className)}
      title={title ?? text}
      translate={translate}
    >
      <span ref={headRef} className="middle-cut-head">
        {head}
      </span>
      <span className="middle-cut-tail">{tail}</span>
    </span>
  );
}

// Both labels laid over each other, one of them invisible, so that two
// buttons side by side are as wide as the wider label.
export function SameWidthLabel({ shown, other }: { shown: ReactNode; other: ReactNode }) {
  return (
    <span className="layers">
      <span>{shown}</span>
      <span className="invisible" aria-hidden="true">
        {other}
      </span>
    </span>
  );
}

// A line whose name alone is cut with an ellipsis while the words around it
// stay whole.
export function NameLine({
  parts,
  className,
  nameShare,
}: {
  parts: { before: string; name: string | null; after: string };
  className?: string;
  nameShare?: string;
}) {
  return (
    <span className={cn("name-line", className)}>
      {parts.before && <span className="name-line-words">{parts.before}</span>}
      {parts.name !== null && (
        <span className="name-line-name" style={nameShare ? { maxWidth: nameShare } : undefined} title={parts.name}>
          {parts.name}
        </span>
      )}
      {parts.after && <span className="name-line-words">{parts.after}</span>}
    </span>
  );
}
