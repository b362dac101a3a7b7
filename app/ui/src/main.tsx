import "./ipc/install";
import { createRoot } from "react-dom/client";
import { I18nProvider } from "./i18n/provider";
import { Root } from "./App";
import "./styles.css";

const root = document.getElementById("root");
if (!root) throw new Error("Root element #root not found");
createRoot(root).render(
  <I18nProvider>
    <Root />
  </I18nProvider>,
);
