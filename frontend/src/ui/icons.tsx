// Small line icons for the toolbar and panels.
import type { JSX } from "preact";

function Icon({ d }: { d: string }): JSX.Element {
  return (
    <svg viewBox="0 0 24 24" width="20" height="20" fill="none" stroke="currentColor" stroke-width="2"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d={d} />
    </svg>
  );
}

export const LayersIcon = () => <Icon d="M12 3 2 8l10 5 10-5-10-5zM2 16l10 5 10-5M2 12l10 5 10-5" />;
export const PlusIcon = () => <Icon d="M12 5v14M5 12h14" />;
export const TrashIcon = () => <Icon d="M3 6h18M8 6V4h8v2M19 6l-1 14H6L5 6M10 11v6M14 11v6" />;
export const CancelIcon = () => <Icon d="M18 6 6 18M6 6l12 12" />;
export const DocIcon = () => <Icon d="M14 3H6v18h12V7l-4-4zM14 3v4h4M9 13h6M9 17h6" />;
export const MinIcon = () => <Icon d="M5 12h14" />;
export const MaxIcon = () => <Icon d="M5 5h14v14H5z" />;
export const BackIcon = () => <Icon d="M19 12H5M12 19l-7-7 7-7" />;
export const UploadIcon = () => <Icon d="M12 16V4M7 9l5-5 5 5M4 20h16" />;
