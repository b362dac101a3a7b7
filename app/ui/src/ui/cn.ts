import { clsx, type ClassValue } from "clsx";
import { extendTailwindMerge } from "tailwind-merge";

// Told the theme's own sizes, radii and fonts, so that "text-body" and
// "text-ink" do not count as one conflict group.
const merge = extendTailwindMerge({
  extend: {
    classGroups: {
      "font-size": [{ text: ["hint", "body", "heading", "title", "code"] }],
      rounded: [{ rounded: ["check", "inner", "control", "card"] }],
      "font-family": [{ font: ["display", "small", "sans", "mono"] }],
    },
  },
});

export const cn = (...classes: ClassValue[]) => merge(clsx(classes));
