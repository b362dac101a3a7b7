import { useEffect, useRef, useState } from "react";
import { Check, Copy, RotateCw, WifiOff } from "lucide-react";
import { useT } from "../i18n/provider";
import { errorText, requestPairing } from "../ipc/commands";
import type { HomeStatus } from "../ipc/types";
import { Dialog } from "../ui/Dialog";
import { StepList } from "../ui/Steps";

export const STALL_MS = 10_000;
export const COPY_FLASH_MS = 1_500;
// The code usually comes a few milliseconds after it is asked for: while
// it is awaited the status is read this often, not once a second, and the
// waiting square (with its promise of a QR code and a link) is drawn only
// once the wait has lasted WAIT_SQUARE_MS, so that a code that comes at
// once is shown at once, as it is (a PC whose backend gives no pairing
// link shows no square at all).
export const CODE_READ_MS = 100;
export const WAIT_SQUARE_MS = 500;
const QR_PREFIX = "data:image/svg+xml;base64,";

export type OverlayState = "code" | "waiting" | "stalled" | "offline";

// Only an SVG image in a base64 data address is shown: anything else from
// outside could load from elsewhere or carry script.
export function safeQr(qr: unknown): string | null {
  return typeof qr === "string" && qr.startsWith(QR_PREFIX) && /^[A-Za-z0-9+/]*={0,2}$/.test(qr.slice(QR_PREFIX.length))
    ? qr
    : null;
}

export function codeDisplay(code: string): string {
  return code.length > 3 ? `${code.slice(0, 3)} ${code.slice(3)}` : code;
}

function useFlash(): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  return [
    on,
    () => {
      clearTimeout(timer.current);
      setOn(true);
      timer.current = setTimeout(() => setOn(false), COPY_FLASH_MS);
    },
  ];
}

export function PairingOverlay({
  status,
  onClose,
  onRefresh,
}: {
  status: HomeStatus;
  onClose: (reason: "closed" | "expired") => void;
  onRefresh?: () => void;
}) {
  const t = useT();
  const code = typeof status.pairing_code === "string" && status.pairing_code !== "" ? status.pairing_code : null;
  const link = typeof status.deep_link === "string" && status.deep_link !== "" ? status.deep_link : null;
  const qr = code ? safeQr(status.qr_svg) : null;
  const up = status.connected === true;
  const [stalled, setStalled] = useState(false);
  const [round, setRound] = useState(0);
  const [codeCopied, flashCode] = useFlash();
  const [linkCopied, flashLink] = useFlash();
  const close = useRef(onClose);
  close.current = onClose;

  const waitingNow = !code && up;
  const [waitedLong, setWaitedLong] = useState(false);
  const refresh = useRef(onRefresh);
  refresh.current = onRefresh;
  useEffect(() => {
    setStalled(false);
    setWaitedLong(false);
    if (!waitingNow) return;
    const timer = setTimeout(() => setStalled(true), STALL_MS);
    const long = setTimeout(() => setWaitedLong(true), WAIT_SQUARE_MS);
    const reads = setInterval(() => refresh.current?.(), CODE_READ_MS);
    const quickReadsEnd = setTimeout(() => clearInterval(reads), STALL_MS);
    return () => {
      clearTimeout(timer);
      clearTimeout(long);
      clearInterval(reads);
      clearTimeout(quickReadsEnd);
    };
  }, [waitingNow, round]);

  const expiresAt = code && typeof status.pairing_expires_at === "number" ? status.pairing_expires_at : null;
  useEffect(() => {
    if (expiresAt === null) return;
    const left = expiresAt - Date.now();
    if (left <= 0) return;
    const timer = setTimeout(() => close.current("expired"), left);
    return () => clearTimeout(timer);
  }, [code, expiresAt]);

  const state: OverlayState = code ? "code" : !up ? "offline" : stalled ? "stalled" : "waiting";

  const copy = (what: "code" | "link", text: string, flash: () => void) => {
    navigator.clipboard
      .writeText(text)
      .then(() => {
        flash();
        console.debug(`[clipboard] pairing ${what} copied (${text.length} characters)`);
      })
      .catch((error) => console.warn(`[clipboard] pairing ${what} not copied: ${errorText(error)}`));
  };

  const retry = () => {
    requestPairing("retry").catch((error) => console.warn(`[ipc] request_pairing (retry) failed: ${errorText(error)}`));
    setRound((r) => r + 1);
  };

  const square = state === "code" ? qr !== null : state !== "waiting" || waitedLong;
  return (
    <Dialog title={t("pair.title")} wide onClose={() => onClose("closed")}>
      <div className="pairing" data-state={state}>
        {code ? (
          <button
            type="button"
            className="pairing-code"
            translate="no"
            title={t("app.copyId")}
            aria-label={`${t("app.copyId")} ${code.split("").join(" ")}`}
            aria-describedby="pairing-hint"
            onClick={() => copy("code", code, flashCode)}
          >
            {codeDisplay(code)}
            {codeCopied ? <Check size={16} aria-hidden="true" /> : <Copy size={16} aria-hidden="true" />}
          </button>
        ) : (
          <div className="pairing-code-placeholder" data-pulse={state === "waiting"} aria-hidden="true">
            <span className="invisible">000 000</span>
          </div>
        )}
        <p id="pairing-hint" className="text-hint" aria-hidden={code ? undefined : true} data-hidden={!code}>
          {codeCopied ? t("app.copied") : t("app.codeExpires")}
        </p>
        {square && (
          <div className="pairing-square" data-square={state}>
            {state === "code" && qr && <img src={qr} alt={t("app.qrAlt")} className="pairing-qr" />}
            {state === "waiting" && (
              <div role="status" aria-label={t("common.loading")} className="spinner" />
            )}
            {state === "offline" && (
              <div role="status" className="pairing-offline">
                <WifiOff size={20} aria-hidden="true" />
                <span>{t("common.offline")}</span>
              </div>
            )}
            {state === "stalled" && (
              <button type="button" className="button-small" onClick={retry}>
                <RotateCw size={16} aria-hidden="true" />
                {t("common.retry")}
              </button>
            )}
          </div>
        )}
        {(state === "code" ? link !== null : square) && (
          <button
            type="button"
            className="button-small"
            disabled={link === null}
            onClick={() => link && copy("link", link, flashLink)}
          >
            {linkCopied ? <Check size={16} aria-hidden="true" /> : <Copy size={16} aria-hidden="true" />}
            {linkCopied ? t("app.copied") : t("app.copyLink")}
          </button>
        )}
        <StepList
          steps={[
            { text: t("app.stepOpenApp"), tone: "now" },
            { text: t(square ? "app.stepCodeOrQr" : "app.stepCode"), tone: "now" },
            { text: t("app.stepAllow", { button: t("app.pairApprove") }), tone: "later" },
          ]}
        />
        <span className="sr-only" aria-live="polite">
          {codeCopied || linkCopied ? t("app.copied") : ""}
        </span>
      </div>
    </Dialog>
  );
}
