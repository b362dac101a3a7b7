import { Check } from "lucide-react";
import { cn } from "./cn";

export type StepTone = "now" | "later" | "done";

export function StepMark({ n, tone, size = "list" }: { n: number; tone: StepTone; size?: "list" | "card" }) {
  return (
    <span className={cn("step-mark", `step-${tone}`, size === "card" && "step-card")} aria-hidden="true">
      {tone === "done" ? <Check size={12} /> : n}
    </span>
  );
}

export function StepList({ steps }: { steps: { text: string; tone: StepTone }[] }) {
  return (
    <ol className="step-list">
      {steps.map((step, i) => (
        <li key={i} className={cn("step-row", step.tone === "now" ? "text-ink" : "text-muted")} data-tone={step.tone}>
          <StepMark n={i + 1} tone={step.tone} />
          <span>{step.text}</span>
        </li>
      ))}
    </ol>
  );
}
