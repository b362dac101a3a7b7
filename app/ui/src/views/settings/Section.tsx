import type { ReactNode, Ref } from "react";

// A section of Settings: its small heading over its card.
export function Section({
  id,
  title,
  sectionRef,
  name,
  children,
}: {
  id: string;
  title: string;
  sectionRef?: Ref<HTMLElement>;
  name?: string;
  children: ReactNode;
}) {
  return (
    <section ref={sectionRef} className="settings-section" aria-labelledby={id} data-section={name}>
      <h2 id={id} className="section-heading">
        {title}
      </h2>
      {children}
    </section>
  );
}
