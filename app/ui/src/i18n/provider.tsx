import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { getLocale, setLang, type Lang, type LangChoice } from "../ipc/commands";
import { makeTranslator, type Translator } from "./translate";

export interface I18nValue {
  locale: Lang;
  preference: LangChoice;
  t: Translator;
  setPreference: (choice: LangChoice) => void;
  ready: boolean;
}

const I18nContext = createContext<I18nValue | null>(null);

const isLang = (v: unknown): v is Lang => v === "ru" || v === "en";
const isChoice = (v: unknown): v is LangChoice => v === "auto" || isLang(v);

export function I18nProvider({ children }: { children: ReactNode }) {
  const [locale, setLocale] = useState<Lang>("en");
  const [preference, setPref] = useState<LangChoice>("auto");
  const [ready, setReady] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    getLocale()
      .then((answer) => {
        if (!alive.current) return;
        if (isLang(answer?.locale)) setLocale(answer.locale);
        if (isChoice(answer?.preference)) setPref(answer.preference);
      })
      .catch(() => {})
      .finally(() => {
        if (alive.current) setReady(true);
      });
    return () => {
      alive.current = false;
    };
  }, []);

  const setPreference = useCallback((choice: LangChoice) => {
    setPref(choice);
    if (isLang(choice)) setLocale(choice);
    setLang(choice)
      .then(() => (choice === "auto" ? getLocale() : undefined))
      .then((answer) => {
        if (alive.current && answer && isLang(answer.locale)) setLocale(answer.locale);
      })
      .catch(() => {});
  }, []);

  const value = useMemo<I18nValue>(
    () => ({ locale, preference, t: makeTranslator(locale), setPreference, ready }),
    [locale, preference, setPreference, ready],
  );
  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n outside I18nProvider");
  return value;
}

export const useT = () => useI18n().t;
