import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { I18nProvider } from "../../src/i18n/provider";
import { Dialog } from "../../src/ui/Dialog";
import { Switch } from "../../src/ui/primitives";

function Host({ onClose }: { onClose: (reason: string) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <div id="root">
        <button type="button" onClick={() => setOpen(true)}>
          open
        </button>
      </div>
      {open && (
        <Dialog
          title="Two buttons"
          onClose={(reason) => {
            onClose(reason);
            setOpen(false);
          }}
        >
          <button type="button">first</button>
          <button type="button">second</button>
        </Dialog>
      )}
    </>
  );
}

describe("the dialog", () => {
  it("makes the root inert, cycles Tab inside, closes on Escape and gives the focus back", () => {
    const onClose = vi.fn();
    render(
      <I18nProvider>
        <Host onClose={onClose} />
      </I18nProvider>,
    );
    const opener = screen.getByText("open");
    opener.focus();
    fireEvent.click(opener);
    expect(document.getElementById("root")?.hasAttribute("inert")).toBe(true);
    const dialog = screen.getByRole("dialog");
    const [close, first, second] = screen.getAllByRole("button").filter((b) => dialog.contains(b));
    expect(close.getAttribute("aria-label")).toBe("Close");
    second.focus();
    fireEvent.keyDown(second, { key: "Tab" });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(close, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(second);
    first.focus();
    fireEvent.keyDown(first, { key: "Escape" });
    expect(onClose).toHaveBeenCalledWith("Esc");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.getElementById("root")?.hasAttribute("inert")).toBe(false);
    expect(document.activeElement).toBe(opener);
  });

  it("closes on a press outside its panel, and ignores Escape and presses outside without a close callback", () => {
    const onClose = vi.fn();
    const { unmount } = render(
      <I18nProvider>
        <Host onClose={onClose} />
      </I18nProvider>,
    );
    fireEvent.click(screen.getByText("open"));
    fireEvent.mouseDown(document.querySelector(".dialog-backdrop")!);
    expect(onClose).toHaveBeenCalledWith("outside");
    unmount();
    render(
      <I18nProvider>
        <Dialog title="Held">
          <p>busy</p>
        </Dialog>
      </I18nProvider>,
    );
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    fireEvent.mouseDown(document.querySelector(".dialog-backdrop")!);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});

describe("the switch", () => {
  it("asks for the opposite state unless the caller's click handler prevented it", () => {
    const onChange = vi.fn();
    const { rerender } = render(<Switch checked={false} label="S" onChange={onChange} />);
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).toHaveBeenCalledWith(true);
    onChange.mockClear();
    rerender(<Switch checked={false} label="S" onChange={onChange} onClick={(e) => e.preventDefault()} />);
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).not.toHaveBeenCalled();
  });
});
