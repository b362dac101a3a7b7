// This PC: its name, the interface language and start with Windows.
import { useEffect, useRef, useState } from "react";
import { Check } from "lucide-react";
import { useI18n } from "../../i18n/provider";
import { Section } from "./Section";
import { errorText, setAutostart, setName, type LangChoice } from "../../ipc/commands";
import type { HomeStatus } from "../../ipc/types";
import { Dropdown } from "../../ui/Dropdown";
import { Button, Card, Row, Spinner, Switch } from "../../ui/primitives";
import { cn } from "../../ui/cn";

export const NAME_MAX = 64;
export const NAME_TAKEN_MS = 4_000;
export const SAVED_MS = 2_000;
const LANGUAGE_NAMES = { ru: "Русский", en: "English" } as const;

type NameState = { kind: "idle" } | { kind: "saving"; name: string } | { kind: "saved" } | { kind: "failed" };

export function NameField({ status, onRefresh }: { status: HomeStatus; onRefresh: () => void }) {
  const { t } = useI18n();
  const current = typeof status.device_name === "string" ? status.device_name : "";
  const [text, setText] = useState(current);
  const [state, setState] = useState<NameState>({ kind: "idle" });
  const previous = useRef(current);
  const saving = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const alive = useRef(true);
  useEffect(() => () => {
    alive.current = false;
    clearTimeout(timer.current);
  }, []);

  // The field follows the status's name while it still shows the previous one.
  useEffect(() => {
    if (current !== previous.current) {
      setText((now) => (now === previous.current ? current : now));
      previous.current = current;
    }
    if (state.kind === "saving" && current === state.name) {
      saving.current = false;
      clearTimeout(timer.current);
      setText(current);
      setState({ kind: "saved" });
      timer.current = setTimeout(() => alive.current && setState({ kind: "idle" }), SAVED_MS);
    }
  }, [current, state]);

  const commit = () => {
    if (saving.current) return;
    const name = text.trim();
    if (name === "" || name === current) {
      setText(current);
      return;
    }
    saving.current = true;
    setState({ kind: "saving", name });
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      if (!alive.current || !saving.current) return;
      saving.current = false;
      setState({ kind: "failed" });
    }, NAME_TAKEN_MS);
    setName(name).then(
      () => onRefresh(),
      (error) => {
        console.warn(`[ipc] set_name failed: ${errorText(error)}`);
        if (!alive.current) return;
        saving.current = false;
        clearTimeout(timer.current);
        setState({ kind: "failed" });
      },
    );
  };

  const trimmed = text.trim();
  const differs = trimmed !== "" && trimmed !== current;
  const failed = state.kind === "failed" && differs;
  return (
    <div className="name-field">
      <label htmlFor="device-name" className="text-ink">
        {t("app.deviceName")}
      </label>
      <span className={cn("field", failed && "field-invalid")}>
        <input
          id="device-name"
          name="device-name"
          autoComplete="off"
          spellCheck={false}
          maxLength={NAME_MAX}
          value={text}
          aria-invalid={failed || undefined}
          aria-describedby="device-name-hint"
          onChange={(e) => {
            setText(e.target.value);
            if (state.kind === "failed" || state.kind === "saved") setState({ kind: "idle" });
          }}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit();
            if (e.key === "Escape" && text !== current) {
              e.preventDefault();
              e.stopPropagation();
              setText(current);
              setState({ kind: "idle" });
            }
          }}
        />
        <span className="field-slot">
          {state.kind === "saving" ? (
            <Spinner label={t("common.loading")} />
          ) : differs ? (
            <Button size="xs" variant="primary" onMouseDown={(e) => e.preventDefault()} onClick={commit}>
              {t("app.save")}
            </Button>
          ) : state.kind === "saved" ? (
            <Check size={16} className="text-live" role="img" aria-label={t("app.nameSaved")} />
          ) : null}
        </span>
      </span>
      <p id="device-name-hint" aria-live="polite" className={cn("text-hint", failed && "text-danger")}>
        {t(failed ? "app.nameFailed" : "app.deviceNameHint")}
      </p>
    </div>
  );
}

export function ThisPcSection({ status, onRefresh }: { status: HomeStatus; onRefresh: () => void }) {
  const { t, locale, preference, setPreference } = useI18n();
  return (
    <Section id="section-this-pc" title={t("app.sectionThisPc")}>
      <Card>
        <Row density="option">
          <NameField status={status} onRefresh={onRefresh} />
        </Row>
        <Row>
          <span id="language-label">{t("common.language")}</span>
          <Dropdown
            label={t("common.language")}
            value={preference}
            onChange={(v) => setPreference(v as LangChoice)}
            options={[
              { value: "auto", label: `${t("common.languageAuto")} (${LANGUAGE_NAMES[locale]})` },
              { value: "ru", label: LANGUAGE_NAMES.ru, lang: "ru" },
              { value: "en", label: LANGUAGE_NAMES.en, lang: "en" },
            ]}
          />
        </Row>
        <Row>
          <span>{t("app.autostart")}</span>
          <Switch
            checked={status.autostart === true}
            label={t("app.autostart")}
            onChange={(next) =>
              setAutostart(next)
                .catch((error) => console.warn(`[ipc] set_autostart (${next}) failed: ${errorText(error)}`))
                .finally(onRefresh)
            }
          />
        </Row>
      </Card>
    </Section>
  );
}
