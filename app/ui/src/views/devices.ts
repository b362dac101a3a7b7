import type { Translator } from "../i18n/translate";

const PLATFORMS: Record<string, string> = {
  iphone: "iPhone",
  ipad: "iPad",
  ios: "iOS",
  android: "Android",
  mac: "Mac",
  macos: "macOS",
  windows: "Windows",
  linux: "Linux",
};

const unknownPlatforms = new Set<string>();

export function platformName(platform: unknown): string | null {
  if (typeof platform !== "string") return null;
  const name = PLATFORMS[platform.toLowerCase()];
  if (name) return name;
  const head = platform.slice(0, 32);
  if (!unknownPlatforms.has(head) && unknownPlatforms.size < 32) {
    unknownPlatforms.add(head);
    console.debug(`[access] a platform this page has no name for: ${head}`);
  }
  return null;
}

export function deviceName(t: Translator, kind: unknown, platform: unknown): string {
  const name = platformName(platform);
  if (kind === "telegram") return name ? t("app.trustedDeviceTelegram", { platform: name }) : t("app.trustedDeviceUnknown");
  if (kind === "telegram_desktop") return name ? t("app.trustedDeviceDesktop", { os: name }) : t("app.trustedDeviceUnknown");
  if (kind === "browser") return name ? t("app.trustedDeviceBrowser", { platform: name }) : t("app.trustedDeviceBrowserAny");
  return t("app.trustedDeviceUnknown");
}
