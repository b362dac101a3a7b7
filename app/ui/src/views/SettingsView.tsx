// Settings: six sections one under another; opened with a focus, the
// scrolling area brings that section's heading to its top.
import { useLayoutEffect, useRef } from "react";
import type { SettingsFocus } from "../App";
import type { HomeStatus } from "../ipc/types";
import { DiagnosticsSection } from "./settings/Diagnostics";
import { DriverSection } from "./settings/DriverSection";
import { GameOnlySection } from "./settings/GameOnlySection";
import { HotkeysSection } from "./settings/Hotkeys";
import { ThisPcSection } from "./settings/ThisPc";
import { UpdatesSection } from "./settings/Updates";

export const FOCUS_GAP_PX = 4;

function scrollArea(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    if (/(auto|scroll)/.test(getComputedStyle(p).overflowY)) return p;
  }
  return null;
}

export function SettingsView({ status, onRefresh, focus }: { status: HomeStatus; onRefresh: () => void; focus: SettingsFocus }) {
  const driver = useRef<HTMLElement>(null);
  const gameOnly = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    const target = focus === "driver" ? driver.current : focus === "gameOnly" ? gameOnly.current : null;
    const area = scrollArea(target);
    if (!target || !area) return;
    area.scrollTop += target.getBoundingClientRect().top - area.getBoundingClientRect().top - FOCUS_GAP_PX;
  }, []);
  return (
    <div className="settings">
      <ThisPcSection status={status} onRefresh={onRefresh} />
      <HotkeysSection />
      <GameOnlySection status={status} sectionRef={gameOnly} />
      <DriverSection sectionRef={driver} />
      <UpdatesSection />
      <DiagnosticsSection status={status} />
    </div>
  );
}
