import { useEffect, useState } from "react";
import { useI18n } from "./i18n/provider";
import { useStatus } from "./ipc/useStatus";
import { MainView } from "./views/MainView";

function Busy() {
  return <div className="fill" aria-busy="true" />;
}

export function MainWindow() {
  const { ready } = useI18n();
  const { status, loaded } = useStatus();
  if (!ready || !loaded) return <Busy />;
  if (!status) return <div className="fill" />;
  return (
    <div className="column">
      <MainView status={status} />
    </div>
  );
}

export function PairRequestWindow() {
  return <div className="fill" data-window="pair-request" />;
}

type Choice = "main" | "pair-request" | null;

export function Root() {
  const [choice, setChoice] = useState<Choice>(() =>
    window.location.hash === "#/pair-request" ? "pair-request" : null,
  );
  useEffect(() => {
    if (choice !== null) return;
    let alive = true;
    import("./ipc/window")
      .then((module) => module.currentLabel())
      .then((label) => alive && setChoice(label === "pair-request" ? "pair-request" : "main"))
      .catch(() => alive && setChoice("main"));
    return () => {
      alive = false;
    };
  }, [choice]);
  if (choice === null) return <Busy />;
  return choice === "pair-request" ? <PairRequestWindow /> : <MainWindow />;
}
