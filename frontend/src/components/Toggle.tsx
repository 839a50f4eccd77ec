interface ToggleProps {
  enabled: boolean;
  onToggle: () => void;
  label: string;
}

export function Toggle({ enabled, onToggle, label }: ToggleProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={enabled}
      aria-label={label}
      onClick={onToggle}
      className="flex items-center gap-2 text-xs text-zinc-300"
    >
      <span
        className={`relative h-4 w-8 shrink-0 rounded-full transition-colors duration-150 ${
          enabled ? "bg-green-500" : "bg-zinc-600"
        }`}
      >
        <span
          className={`absolute top-0 left-0 h-4 w-4 rounded-full bg-white shadow transition-transform duration-150 ${
            enabled ? "translate-x-4" : "translate-x-0"
          }`}
        />
      </span>
      <span className="min-w-12 text-left whitespace-nowrap">{enabled ? "Enabled" : "Disabled"}</span>
    </button>
  );
}
