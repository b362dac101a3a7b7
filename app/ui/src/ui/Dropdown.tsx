// A drop-down: a button with the chosen option and a list that opens under
// or over it, where it fits, with the keys a list box takes.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Check, ChevronDown } from "lucide-react";
import { cn } from "./cn";

export interface DropdownOption {
  value: string;
  label: ReactNode;
  lang?: string;
}

export const ROW_PX = 36;
export const LIST_PAD_PX = 10;
export const EDGE_PX = 6;
export const LEAST_PX = 82;

// Where the list opens and how high it may be, from the free space below
// and above the button.
export function placeList(count: number, below: number, above: number): { up: boolean; height: number | null } {
  const need = count * ROW_PX + LIST_PAD_PX;
  const fitsBelow = need <= below;
  const up = !fitsBelow && above > below;
  if (fitsBelow || need <= above) return { up, height: null };
  return { up, height: Math.max(LEAST_PX, Math.max(below, above)) };
}

function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const style = getComputedStyle(p);
    if (/(auto|scroll)/.test(style.overflowY)) return p;
  }
  return null;
}

export function Dropdown({
  value,
  options,
  onChange,
  label,
  id,
}: {
  value: string;
  options: DropdownOption[];
  onChange: (value: string) => void;
  label?: string;
  id?: string;
}) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<{ up: boolean; height: number | null }>({ up: false, height: null });
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const chosen = options.find((o) => o.value === value);

  const openList = () => {
    const rect = button.current!.getBoundingClientRect();
    const box = scrollParent(button.current)?.getBoundingClientRect();
    const top = Math.max(box?.top ?? 0, 0);
    const bottom = Math.min(box?.bottom ?? window.innerHeight, window.innerHeight);
    setPlace(placeList(options.length, bottom - rect.bottom - EDGE_PX, rect.top - top - EDGE_PX));
    setOpen(true);
  };
  const close = (focusButton: boolean) => {
    setOpen(false);
    if (focusButton) button.current?.focus();
  };

  useLayoutEffect(() => {
    if (!open || !list.current) return;
    const items = [...list.current.querySelectorAll<HTMLElement>("[role=option]")];
    const target = items.find((el) => el.dataset.value === value) ?? items[0];
    target?.focus({ preventScroll: true });
    if (place.height !== null && target) target.scrollIntoView?.({ block: "center" });
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onDown = (event: MouseEvent) => {
      const target = event.target as Node;
      if (!list.current?.contains(target) && !button.current?.contains(target)) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [open]);

  const onListKey = (event: React.KeyboardEvent) => {
    const items = [...list.current!.querySelectorAll<HTMLElement>("[role=option]")];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => items[Math.max(0, Math.min(items.length - 1, i))]?.focus();
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        go(at + 1);
        break;
      case "ArrowUp":
        event.preventDefault();
        go(at - 1);
        break;
      case "Home":
        event.preventDefault();
        go(0);
        break;
      case "End":
        event.preventDefault();
        go(items.length - 1);
        break;
      case "Escape":
        event.preventDefault();
        event.stopPropagation();
        close(true);
        break;
      case "Tab":
        setOpen(false);
        break;
    }
  };

  return (
    <span className="dropdown">
      <button
        ref={button}
        id={id}
        type="button"
        className="dropdown-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={label}
        onClick={() => (open ? close(false) : openList())}
        onKeyDown={(event) => {
          if (!open && (event.key === "ArrowDown" || event.key === "ArrowUp")) {
            event.preventDefault();
            openList();
          }
        }}
      >
        <span className="ellipsis" lang={chosen?.lang}>
          {chosen ? chosen.label : value}
        </span>
        <ChevronDown size={16} aria-hidden="true" />
      </button>
      {open && (
        <ul
          ref={list}
          role="listbox"
          aria-label={label}
          className={cn("dropdown-list", place.up && "dropdown-up")}
          style={place.height !== null ? { maxHeight: place.height, overflowY: "auto" } : undefined}
          onKeyDown={onListKey}
        >
          {options.map((o) => (
            <li
              key={o.value}
              role="option"
              tabIndex={-1}
              data-value={o.value}
              lang={o.lang}
              aria-selected={o.value === value}
              className={cn("dropdown-option", o.value === value && "dropdown-chosen")}
              onClick={() => {
                onChange(o.value);
                close(true);
              }}
              onKeyDown={(event) => {
                if (event.key === "Enter" || event.key === " ") {
                  event.preventDefault();
                  onChange(o.value);
                  close(true);
                }
              }}
            >
              <span className="ellipsis flex-1">{o.label}</span>
              {o.value === value && <Check size={16} aria-hidden="true" />}
            </li>
          ))}
        </ul>
      )}
    </span>
  );
}
