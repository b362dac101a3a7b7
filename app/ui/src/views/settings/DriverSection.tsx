// Game controls: the input driver's state and its install, reinstall or removal.
import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "../../i18n/provider";
import { Section } from "./Section";
import { errorText, getFakerInputStatus, type DriverOperation } from "../../ipc/commands";
import type { FakerInputStatus } from "../../ipc/types";
import { Button, Card } from "../../ui/primitives";
import { DriverDialog, useDriverMaintenance } from "../DriverDialog";

export function driverStateLine(checking: boolean, failed: boolean, status: FakerInputStatus | null): string {
  if (checking) return "app.fakerInputChecking";
  if (failed || !status) return "app.fakerInputUnknown";
  switch (status.state) {
    case "installed":
    case "installed_external":
      return "app.fakerInputAvailable";
    case "broken":
      return "app.fakerInputDeviceMissing";
    case "not_installed":
      return "app.fakerInputUnavailable";
    default:
      return "app.fakerInputUnknown";
  }
}

export function driverAction(status: FakerInputStatus | null): DriverOperation | null {
  switch (status?.state) {
    case "installed":
      return "remove";
    case "broken":
      return "reinstall";
    case "installed_external":
      return null;
    default:
      return "install";
  }
}

const BUTTONS: Record<DriverOperation, string> = {
  install: "app.fakerInputInstall",
  remove: "app.fakerInputRemove",
  reinstall: "app.fakerInputReinstall",
};

export function DriverSection({ sectionRef }: { sectionRef?: React.Ref<HTMLElement> }) {
  const { t } = useI18n();
  const [status, setStatus] = useState<FakerInputStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [failed, setFailed] = useState(false);
  const alive = useRef(true);
  const read = useCallback((recheck: boolean) => {
    setChecking(true);
    return getFakerInputStatus(recheck)
      .then((answer) => {
        if (!alive.current) return;
        setStatus(answer);
        setFailed(false);
      })
      .catch((error) => {
        console.warn(`[ipc] get_fakerinput_status (${recheck}) failed: ${errorText(error)}`);
        if (alive.current) setFailed(true);
      })
      .finally(() => alive.current && setChecking(false));
  }, []);
  useEffect(() => {
    alive.current = true;
    read(false);
    return () => {
      alive.current = false;
    };
  }, [read]);
  const maintenance = useDriverMaintenance(() => read(false));
  const action = driverAction(status);
  const unsupported = status?.install_supported === false;
  const actionOff =
    maintenance.busy || checking || status === null || (unsupported && (action === "install" || action === "reinstall"));
  return (
    <Section id="section-driver" title={t("app.fakerInputTitle")} sectionRef={sectionRef} name="driver">
      <Card className="driver-card">
        <p aria-live="polite" className="text-ink">
          {t(driverStateLine(checking, failed, status))}
        </p>
        <div className="button-pair">
          {action && (
            <Button size="sm" disabled={actionOff} aria-describedby="driver-about" onClick={() => maintenance.open(action)}>
              {t(BUTTONS[action])}
            </Button>
          )}
          <Button size="sm" variant="ghost" disabled={maintenance.busy || checking} onClick={() => read(true)}>
            {t("app.fakerInputRefresh")}
          </Button>
        </div>
        {unsupported && (action === "install" || action === "reinstall") && (
          <p className="text-faint text-small">{t("app.fakerInputUnsupported")}</p>
        )}
        <p id="driver-about" className="text-muted text-small">
          {t("app.fakerInputAbout")}
        </p>
      </Card>
      <DriverDialog model={maintenance} windowsLanguage={status?.windows_language ?? null} />
    </Section>
  );
}
