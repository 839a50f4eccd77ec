import { ArrowRight, ChevronLeft, X } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { VocabularyEntry } from "../api";

/** Spellings from the "Heard as" field: comma-separated, trimmed, empty pieces dropped. */
export function parseHeard(text: string): string[] {
  return text
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

interface EntryFormProps {
  initial?: VocabularyEntry;
  submitLabel: string;
  onSubmit: (entry: VocabularyEntry) => Promise<boolean>;
  onCancel?: () => void;
}

const fieldClass =
  "min-w-0 flex-1 rounded-md border border-zinc-700 bg-zinc-800 px-2 py-1.5 text-sm text-zinc-100 placeholder:text-zinc-500";

export function EntryForm({ initial, submitLabel, onSubmit, onCancel }: EntryFormProps) {
  const [heardText, setHeardText] = useState(initial ? initial.heard.join(", ") : "");
  const [writeText, setWriteText] = useState(initial ? initial.write : "");
  const heardField = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (initial) heardField.current?.focus();
    // Focus only when the editor opens, not on every change of the entry object.
  }, []);

  const heard = parseHeard(heardText);
  const write = writeText.trim();
  const complete = write !== "" && heard.length > 0;

  const submit = async () => {
    if (!complete) return;
    const stored = await onSubmit({ heard, write });
    if (stored && !initial) {
      setHeardText("");
      setWriteText("");
      heardField.current?.focus();
    }
  };

  const handleKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      void submit();
    } else if (event.key === "Escape" && onCancel) {
      event.preventDefault();
      onCancel();
    }
  };

  const textProps = {
    type: "text",
    spellCheck: false,
    autoCapitalize: "off",
    autoCorrect: "off",
    onKeyDown: handleKeyDown,
    className: fieldClass,
  } as const;

  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <input
          {...textProps}
          ref={heardField}
          placeholder="Heard as"
          aria-label="Heard as"
          value={heardText}
          onChange={(e) => setHeardText(e.target.value)}
        />
        <ArrowRight className="h-4 w-4 shrink-0 text-zinc-500" />
        <input
          {...textProps}
          placeholder="Write as"
          aria-label="Write as"
          value={writeText}
          onChange={(e) => setWriteText(e.target.value)}
        />
      </div>
      <div className="flex justify-end gap-2">
        {onCancel && (
          <button
            type="button"
            onClick={onCancel}
            className="rounded-md border border-zinc-700 px-2.5 py-1 text-xs text-zinc-300 hover:bg-zinc-800"
          >
            Cancel
          </button>
        )}
        <button
          type="button"
          onClick={() => void submit()}
          disabled={!complete}
          className="rounded-md bg-blue-600 px-2.5 py-1 text-xs font-medium text-white hover:bg-blue-500 disabled:cursor-not-allowed disabled:opacity-40"
        >
          {submitLabel}
        </button>
      </div>
    </div>
  );
}

interface VocabularyPageProps {
  entries: VocabularyEntry[];
  /** Stores the whole list: null when stored, else the reason it was refused. */
  onSave: (entries: VocabularyEntry[]) => Promise<string | null>;
  onBack: () => void;
  sentToOpenRouter: boolean;
}

export function VocabularyPage({ entries, onSave, onBack, sentToOpenRouter }: VocabularyPageProps) {
  const [editing, setEditing] = useState<number | null>(null);
  const [error, setError] = useState("");

  const save = async (next: VocabularyEntry[]): Promise<boolean> => {
    const refusal = await onSave(next);
    setError(refusal ?? "");
    return refusal === null;
  };

  const add = (entry: VocabularyEntry) => save([...entries, entry]);

  const replace = async (index: number, entry: VocabularyEntry) => {
    const stored = await save(entries.map((old, i) => (i === index ? entry : old)));
    if (stored) setEditing(null);
    return stored;
  };

  const remove = (index: number) => {
    setEditing(null);
    void save(entries.filter((_, i) => i !== index));
  };

  return (
    <div className="flex h-full w-full flex-col overflow-hidden rounded-xl border border-zinc-700 bg-zinc-900 p-4 text-sm text-zinc-100">
      <header className="flex items-center gap-2">
        <button
          type="button"
          onClick={onBack}
          aria-label="Back to Settings"
          className="rounded-md p-1 text-zinc-300 hover:bg-zinc-800"
        >
          <ChevronLeft className="h-4 w-4" />
        </button>
        <h1 className="text-base font-semibold">Vocabulary</h1>
      </header>
      <p className="mt-3 text-xs text-zinc-400">
        Fixes words Mirelo mishears. Enter what it writes today and what it should write instead; separate several
        spellings with commas.
        {sentToOpenRouter && " Sent to OpenRouter while AI Enhancement is on."}
      </p>
      <div className="mt-3">
        <EntryForm submitLabel="Add" onSubmit={add} />
      </div>
      {error && <p className="mt-2 text-xs text-red-400">{error}</p>}
      <div className="mt-3 border-t border-zinc-800" />
      <div className="eula-scroll mt-3 min-h-0 flex-1 overflow-y-auto">
        {entries.length === 0 ? (
          <p className="text-xs text-zinc-500">No words yet.</p>
        ) : (
          <ul className="flex flex-col gap-1">
            {entries.map((entry, index) =>
              editing === index ? (
                <li key={index} className="rounded-md bg-zinc-800/50 p-2">
                  <EntryForm
                    initial={entry}
                    submitLabel="Save"
                    onSubmit={(next) => replace(index, next)}
                    onCancel={() => setEditing(null)}
                  />
                </li>
              ) : (
                <li key={index} className="flex items-center gap-1">
                  <button
                    type="button"
                    title="Edit"
                    onClick={() => setEditing(index)}
                    className="flex min-w-0 flex-1 items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-zinc-800"
                  >
                    <span className="min-w-0 truncate text-zinc-400">{entry.heard.join(", ")}</span>
                    <ArrowRight className="h-3.5 w-3.5 shrink-0 text-zinc-500" />
                    <span className="min-w-0 truncate text-white">{entry.write}</span>
                  </button>
                  <button
                    type="button"
                    aria-label={`Remove ${entry.write}`}
                    onClick={() => remove(index)}
                    className="rounded-md p-1.5 text-zinc-500 hover:bg-zinc-800 hover:text-zinc-200"
                  >
                    <X className="h-3.5 w-3.5" />
                  </button>
                </li>
              ),
            )}
          </ul>
        )}
      </div>
    </div>
  );
}
