import type { Binding, HeldPairView, SessionView, TrustedWindowView } from "../ipc/types";

export interface AccessViewProps {
  sessions: SessionView[];
  bindings: Binding[];
  heldPair: HeldPairView | null;
  ownerRequestBusy: boolean;
  trusted: TrustedWindowView | null;
  onTrustedChanged: () => void;
  onChanged: () => void;
  onShowCode: () => void;
}

export function AccessView(_props: AccessViewProps) {
  return null;
}
