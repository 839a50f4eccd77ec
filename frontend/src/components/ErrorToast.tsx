import icon from "../assets/icon.png";
import { classifyError } from "../lib/errorMessages";

export function ErrorToast({ errorMsg }: { errorMsg: string }) {
  const content = classifyError(errorMsg);
  return (
    <div
      role="status"
      data-severity={content.severity}
      className="flex h-full w-full items-center gap-3 rounded-xl border p-3"
      style={{
        borderColor: "#3f3f46cc",
        background: "#18181bf2",
        boxShadow: "0 10px 15px -3px rgb(0 0 0 / 0.1), 0 4px 6px -4px rgb(0 0 0 / 0.1)",
      }}
    >
      <img src={icon} alt="" draggable={false} className="h-8 w-8 shrink-0 select-none rounded-md" />
      <div className="min-w-0 flex-1">
        <div
          data-testid="toast-heading"
          className={`truncate text-[12px] font-semibold ${
            content.severity === "hint" ? "text-amber-300" : "text-red-400"
          }`}
        >
          {content.heading}
        </div>
        <div className="mt-0.5 line-clamp-2 text-[11px] leading-tight text-zinc-300">{content.body}</div>
      </div>
    </div>
  );
}
