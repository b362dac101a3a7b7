// Game only: the game, the mode, guests only, and the game helper.
import { useEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n/provider";
import { Section } from "./Section";
import {
  applyFoundLaunch,
  chooseGameLaunch,
  errorText,
  getGameOnly,
  setGameHelper,
  setGameOnly,
  setGameOnlyForGuests,
  setGameWindow,
  updateGameHelper,
} from "../../ipc/commands";
import type { GameOnlyView, HomeStatus } from "../../ipc/types";
import { Button, Card, MiddleCut, Switch } from "../../ui/primitives";
import { cn } from "../../ui/cn";
import { GamePicker } from "../GamePicker";

type HelperAction = "switch" | "allow" | "choose" | "update" | "use";

export interface HelperLine {
  key: string;
  tone: "attention" | "muted";
  button?: { key: string; action: HelperAction };
  values?: Record<string, string>;
  title?: string;
}

// The helper's status lines for the view, the first match winning, and the
// found launcher's second line.
export function helperLines(view: GameOnlyView | null, hasGame: boolean): HelperLine[] {
  const helper = view?.helper;
  if (!helper || !hasGame) return [];
  if (helper.launch_exe == null) return [{ key: "app.gameHelperNoLaunch", tone: "attention", button: { key: "app.gameHelperPickFile", action: "choose" } }];
  if (!helper.enabled) return [];
  if (helper.mismatch != null) return [{ key: "app.gameHelperConfirmNeeded", tone: "attention", button: { key: "app.gameHelperConfirm", action: "allow" } }];
  if (helper.outdated) return [{ key: "app.gameHelperUpdate", tone: "attention", button: { key: "app.gameHelperUpdateInstall", action: "update" } }];
  const lines: HelperLine[] = [
    {
      key: "app.gameHelperLaunch",
      tone: "muted",
      values: { name: helper.launch_name ?? "" },
      title: helper.launch_exe ?? undefined,
      button: { key: "app.gameHelperChange", action: "choose" },
    },
  ];
  if (helper.found_launch != null)
    lines.push({ key: "app.gameHelperFound", tone: "muted", title: helper.found_launch, button: { key: "app.gameHelperApply", action: "use" } });
  return lines;
}

export function GameOnlySection({ status, sectionRef }: { status: HomeStatus; sectionRef?: React.Ref<HTMLElement> }) {
  const { t } = useI18n();
  const [view, setView] = useState<GameOnlyView | null>(null);
  const [picker, setPicker] = useState(false);
  const [change, setChange] = useState<{ switchTo: boolean | null } | null>(null);
  const [helperError, setHelperError] = useState<null | "not_found" | "failed">(null);
  const alive = useRef(true);
  const take = (answer: unknown) => {
    if (alive.current && answer && typeof answer === "object") setView(answer as GameOnlyView);
  };
  const reread = () => getGameOnly().then(take, (error) => console.warn(`[ipc] get_game_only failed: ${errorText(error)}`));
  useEffect(() => {
    alive.current = true;
    reread();
    return () => {
      alive.current = false;
    };
  }, []);

  const home = status.home ?? {};
  const on = view ? view.enabled === true : home.game === "on" || home.game === "no_game";
  const guests = view ? view.for_guests === true : home.game_for_guests === true;
  const name = view ? (view.game?.exe_name ?? null) : (home.game_name ?? null);
  const missing = on && !name;
  const running = change !== null;
  const helper = view?.helper ?? null;

  const call = (what: string, command: () => Promise<GameOnlyView>) =>
    command().then(take, (error) => {
      console.warn(`[ipc] ${what} failed: ${errorText(error)}`);
      reread();
    });
  const helperAction = (action: HelperAction, switchTo: boolean | null = null) => {
    if (change) return;
    setChange({ switchTo });
    setHelperError(null);
    const command =
      action === "switch"
        ? () => setGameHelper(switchTo === true)
        : action === "allow"
          ? () => setGameHelper(true)
          : action === "choose"
            ? chooseGameLaunch
            : action === "update"
              ? updateGameHelper
              : applyFoundLaunch;
    const what = action === "switch" ? `set_game_helper (${switchTo})` : action === "allow" ? "set_game_helper (true)" : { choose: "choose_game_launch", update: "update_game_helper", use: "apply_found_launch" }[action];
    command()
      .then(take, (error) => {
        console.warn(`[ipc] ${what} failed: ${errorText(error)}`);
        if (!alive.current) return;
        setHelperError(errorText(error) === "not_found" ? "not_found" : "failed");
        reread();
      })
      .finally(() => alive.current && setChange(null));
  };

  const helperOn = change?.switchTo ?? helper?.enabled ?? false;
  const lines = running ? [] : helperLines(view, name !== null);
  const gaveUp = helper?.failed_launch === true && helperLines(view, name !== null).some((l) => l.key === "app.gameHelperUpdate" || l.key === "app.gameHelperLaunch" || l.key === "app.gameHelperFound");
  return (
    <Section id="section-game-only" title={t("app.gameOnlyTitle")} sectionRef={sectionRef} name="gameOnly">
      <Card>
        <div className="row row-setting">
          <span className="flex-1">
            <span className="block">{t("app.gameOnlyGame")}</span>
            {name ? (
              <MiddleCut text={name} title={view?.game?.exe_path ?? name} translate="no" className="text-small text-muted" />
            ) : (
              <span className="text-attention text-small block">{t("app.gameOnlyNone")}</span>
            )}
            {missing && (
              <span className="text-danger text-small block" aria-live="polite">
                {t("app.gameOnlyNoGame")}
              </span>
            )}
          </span>
          <Button size="sm" disabled={running} aria-haspopup="dialog" onClick={() => setPicker(true)}>
            {t("app.gameOnlyChoose")}
          </Button>
        </div>
        <div className="row row-setting">
          <span className="flex-1">
            <span className="block">{t("app.gameOnlyToggle")}</span>
            <span className="text-muted text-small block">{t("app.gameOnlyAbout")}</span>
          </span>
          <Switch
            checked={on}
            label={t("app.gameOnlyToggle")}
            disabled={running || (!on && !name)}
            onChange={(next) => call(`set_game_only (${next})`, () => setGameOnly(next, "settings"))}
          />
        </div>
        <div className="row row-setting row-indent">
          <span className="flex-1">
            <span className="block">{t("app.gameOnlyForGuests")}</span>
            <span className="text-muted text-small block">{t("app.gameOnlyForGuestsAbout")}</span>
          </span>
          <Switch
            checked={guests}
            label={t("app.gameOnlyForGuests")}
            disabled={running || (!guests && !on)}
            onChange={(next) => call(`set_game_only_for_guests (${next})`, () => setGameOnlyForGuests(next))}
          />
        </div>
        <div className="row row-setting helper-row">
          <span className="flex-1">
            <span className="block">{t("app.gameHelperToggle")}</span>
            <span className="text-muted text-small block">{t("app.gameHelperAbout")}</span>
            <span aria-live="polite" id="helper-line">
              {running ? (
                <span className="text-muted text-small block">{t("app.gameHelperWaiting")}</span>
              ) : (
                lines.map((line) => (
                  <span key={line.key} className={cn("helper-status", `text-${line.tone}`)} title={line.title}>
                    {line.key === "app.gameHelperLaunch" ? (
                      <MiddleCut text={t(line.key, line.values)} title={line.title} className="text-small" />
                    ) : (
                      <span className="text-small">{t(line.key, line.values)}</span>
                    )}
                    {line.button && (
                      <Button size="xs" disabled={running} onClick={() => helperAction(line.button!.action)}>
                        {t(line.button.key)}
                      </Button>
                    )}
                  </span>
                ))
              )}
            </span>
            <span role="status">
              {gaveUp && <span className="text-danger text-small block">{t("app.gameHelperGaveUp")}</span>}
              {helperError && (
                <span className="text-danger text-small block">{t(helperError === "not_found" ? "app.gameHelperNotFound" : "app.gameHelperFailed")}</span>
              )}
            </span>
          </span>
          <Switch
            checked={helperOn}
            label={t("app.gameHelperToggle")}
            describedBy="helper-line"
            disabled={running || helper === null || (!helperOn && (!name || helper.launch_exe == null))}
            onChange={(next) => helperAction("switch", next)}
          />
        </div>
      </Card>
      {picker && (
        <GamePicker
          onClose={() => setPicker(false)}
          onPick={(w) => {
            setPicker(false);
            call("set_game_window", () => setGameWindow(w.exe_path, w.window_class, { enable: false, from: "settings" }));
          }}
        />
      )}
    </Section>
  );
}
