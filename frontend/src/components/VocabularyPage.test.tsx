import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import type { VocabularyEntry } from "../api";
import { parseHeard, VocabularyPage } from "./VocabularyPage";

describe("parseHeard", () => {
  test.each([
    ["mirello", ["mirello"]],
    [" mirello , mirrello ,", ["mirello", "mirrello"]],
    ["a,,b, ,c,", ["a", "b", "c"]],
    [" , ,", []],
    ["", []],
    ["new york, New  York", ["new york", "New  York"]],
  ])("%j → %j", (text, expected) => {
    expect(parseHeard(text)).toEqual(expected);
  });
});

const entries: VocabularyEntry[] = [
  { heard: ["mirello", "mirrelo"], write: "Mirelo" },
  { heard: ["kuber netties"], write: "Kubernetes" },
];

/** Renders the page the way the panel does: the list shown is the list last stored. */
function renderPage(options: { refuse?: string | null; initial?: VocabularyEntry[]; sent?: boolean } = {}) {
  let stored = options.initial ?? entries;
  const saves: VocabularyEntry[][] = [];
  const onSave = vi.fn(async (next: VocabularyEntry[]) => {
    saves.push(next);
    if (options.refuse !== undefined && options.refuse !== null) return options.refuse;
    stored = next;
    view.rerender(page());
    return null;
  });
  const onBack = vi.fn();
  const page = () => (
    <VocabularyPage entries={stored} onSave={onSave} onBack={onBack} sentToOpenRouter={options.sent ?? false} />
  );
  const view = render(page());
  return { saves, onBack, stored: () => stored };
}

const heardField = () => screen.getAllByLabelText("Heard as")[0] as HTMLInputElement;
const writeField = () => screen.getAllByLabelText("Write as")[0] as HTMLInputElement;
const type = (field: HTMLInputElement, text: string) => fireEvent.change(field, { target: { value: text } });

describe("VocabularyPage", () => {
  test.each([
    ["", "Write", false],
    ["heard", "", false],
    ["heard", "   ", false],
    [" , ,", "Write", false],
    ["heard", "Write", true],
  ])("heard %j and write %j: Add enabled = %s", (heard, write, enabled) => {
    renderPage();
    type(heardField(), heard);
    type(writeField(), write);
    expect(screen.getByRole("button", { name: "Add" }).hasAttribute("disabled")).toBe(!enabled);
  });

  test("adding appends the parsed entry and clears the form only once it is stored", async () => {
    const { saves } = renderPage();
    type(heardField(), " post gress , postgre ,");
    type(writeField(), " PostgreSQL ");
    await act(async () => fireEvent.keyDown(writeField(), { key: "Enter" }));
    expect(saves).toEqual([[...entries, { heard: ["post gress", "postgre"], write: "PostgreSQL" }]]);
    expect(heardField().value).toBe("");
    expect(writeField().value).toBe("");
    expect(document.activeElement).toBe(heardField());
    expect(screen.getAllByTitle("Edit")).toHaveLength(3);
  });

  test("a refused add keeps the typed texts, the list, and shows the reason", async () => {
    const { saves, stored } = renderPage({ refuse: "too many entries" });
    type(heardField(), "x");
    type(writeField(), "Y");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Add" })));
    expect(saves).toHaveLength(1);
    expect(stored()).toBe(entries);
    expect(heardField().value).toBe("x");
    expect(writeField().value).toBe("Y");
    expect(screen.getByText("too many entries")).toBeInTheDocument();
    expect(screen.getAllByTitle("Edit")).toHaveLength(2);
  });

  test("editing a row replaces it in place and closes the editor", async () => {
    const { saves } = renderPage();
    fireEvent.click(screen.getAllByTitle("Edit")[1]);
    const editHeard = screen.getAllByLabelText("Heard as")[1] as HTMLInputElement;
    expect(editHeard.value).toBe("kuber netties");
    expect(document.activeElement).toBe(editHeard);
    type(editHeard, "kuber netties, cube earnest");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save" })));
    expect(saves).toEqual([[entries[0], { heard: ["kuber netties", "cube earnest"], write: "Kubernetes" }]]);
    expect(screen.queryByRole("button", { name: "Save" })).toBeNull();
  });

  test("a refused edit keeps the editor open with the typed texts", async () => {
    renderPage({ refuse: "text too long" });
    fireEvent.click(screen.getAllByTitle("Edit")[0]);
    const editWrite = screen.getAllByLabelText("Write as")[1] as HTMLInputElement;
    type(editWrite, "Mirelo!");
    await act(async () => fireEvent.keyDown(editWrite, { key: "Enter" }));
    expect(screen.getByRole("button", { name: "Save" })).toBeInTheDocument();
    expect((screen.getAllByLabelText("Write as")[1] as HTMLInputElement).value).toBe("Mirelo!");
    expect(screen.getByText("text too long")).toBeInTheDocument();
  });

  test("Escape and Cancel end editing without saving; choosing another row moves the editor", () => {
    const { saves } = renderPage();
    fireEvent.click(screen.getAllByTitle("Edit")[0]);
    fireEvent.keyDown(screen.getAllByLabelText("Heard as")[1], { key: "Escape" });
    expect(screen.queryByRole("button", { name: "Save" })).toBeNull();
    fireEvent.click(screen.getAllByTitle("Edit")[0]);
    type(screen.getAllByLabelText("Write as")[1] as HTMLInputElement, "changed");
    fireEvent.click(screen.getAllByTitle("Edit")[0]);
    expect((screen.getAllByLabelText("Write as")[1] as HTMLInputElement).value).toBe("Kubernetes");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.getAllByLabelText("Heard as")).toHaveLength(1);
    expect(saves).toEqual([]);
  });

  test("removing a row while another is edited closes the editor and saves without it", async () => {
    const { saves } = renderPage();
    fireEvent.click(screen.getAllByTitle("Edit")[0]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Remove Kubernetes" })));
    expect(saves).toEqual([[entries[0]]]);
    expect(screen.queryByRole("button", { name: "Save" })).toBeNull();
  });

  test.each([
    [false, false],
    [true, true],
  ])("sent to OpenRouter = %s → sentence shown = %s", (sent, shown) => {
    renderPage({ sent });
    expect(screen.queryByText(/Sent to OpenRouter while AI Enhancement is on\./) !== null).toBe(shown);
  });

  test("an empty list says so, and Back returns", () => {
    const { onBack } = renderPage({ initial: [] });
    expect(screen.getByText("No words yet.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Back to Settings" }));
    expect(onBack).toHaveBeenCalledTimes(1);
  });
});
