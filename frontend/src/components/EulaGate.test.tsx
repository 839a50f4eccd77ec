import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { deferred, FakeBridge } from "../test/fakeBridge";
import { EulaGate } from "./EulaGate";

/** jsdom lays nothing out: give the scroll area the sizes a real window would. */
function layout(scrollHeight: number, clientHeight: number) {
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(() => scrollHeight);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(() => clientHeight);
}

function scrollTo(top: number) {
  const area = screen.getByTestId("eula-text");
  area.scrollTop = top;
  fireEvent.scroll(area);
}

const agree = () => screen.getByRole("button", { name: /I Agree|Saving/ });

describe("EulaGate", () => {
  test.each([
    [400, 400, true],
    [408, 400, true],
    [409, 400, false],
  ])("content %i px in a %i px area: enabled at once = %s", (content, visible, enabled) => {
    new FakeBridge().install();
    layout(content, visible);
    render(<EulaGate text="Short agreement." onAccept={() => {}} />);
    expect(agree().hasAttribute("disabled")).toBe(!enabled);
    expect(screen.queryByText("Scroll to the bottom to enable acceptance.") === null).toBe(enabled);
  });

  test("a long text counts as read within 8 px of its end, and stays read", () => {
    new FakeBridge().install();
    layout(1000, 400);
    render(<EulaGate text={"clause\n".repeat(200)} onAccept={() => {}} />);
    scrollTo(591);
    expect(agree()).toBeDisabled();
    scrollTo(592);
    expect(agree()).toBeEnabled();
    scrollTo(0);
    expect(agree()).toBeEnabled();
  });

  test("a text that fits once the window has its real size counts as read", () => {
    new FakeBridge().install();
    layout(600, 80);
    render(<EulaGate text="Short agreement." onAccept={() => {}} />);
    expect(agree()).toBeDisabled();
    layout(600, 596);
    fireEvent(window, new Event("resize"));
    expect(agree()).toBeEnabled();
  });

  test("a burst of clicks sends one acceptance and accepts once", async () => {
    const fake = new FakeBridge().install();
    const answer = deferred();
    fake.on("accept_eula", () => answer.promise);
    layout(100, 400);
    const onAccept = vi.fn();
    render(<EulaGate text="x" onAccept={onAccept} />);
    // Clicks of one burst can land before React has re-rendered the disabled button.
    act(() => {
      const button = agree();
      fireEvent.click(button);
      fireEvent.click(button);
      fireEvent.click(button);
    });
    expect(agree()).toHaveTextContent("Saving...");
    expect(agree()).toBeDisabled();
    await act(async () => answer.resolve(null));
    expect(fake.callsOf("accept_eula")).toHaveLength(1);
    expect(onAccept).toHaveBeenCalledTimes(1);
  });

  test("a failed acceptance shows its text and can be tried again", async () => {
    const fake = new FakeBridge().install();
    let attempts = 0;
    fake.on("accept_eula", () => (++attempts === 1 ? Promise.reject("Couldn't access platform storage: locked") : null));
    layout(100, 400);
    const onAccept = vi.fn();
    render(<EulaGate text="x" onAccept={onAccept} />);
    await act(async () => fireEvent.click(agree()));
    expect(screen.getByRole("alert")).toHaveTextContent("Couldn't access platform storage: locked");
    expect(agree()).toHaveTextContent("I Agree");
    expect(onAccept).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(agree()));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(onAccept).toHaveBeenCalledTimes(1);
  });

  test("an error object's message is shown, not its dump", async () => {
    new FakeBridge().install().on("accept_eula", () => Promise.reject(new Error("keychain locked")));
    layout(100, 400);
    render(<EulaGate text="x" onAccept={() => {}} />);
    await act(async () => fireEvent.click(agree()));
    expect(screen.getByRole("alert").textContent).toBe("keychain locked");
  });

  test("nothing is accepted before the text was read", async () => {
    const fake = new FakeBridge().install().answer("accept_eula", null);
    layout(1000, 400);
    render(<EulaGate text="x" onAccept={() => {}} />);
    await act(async () => fireEvent.click(agree()));
    expect(fake.callsOf("accept_eula")).toEqual([]);
  });

  test("the agreement takes the keyboard when the gate is shown, and stays in the tab order", () => {
    new FakeBridge().install();
    layout(1000, 400);
    render(<EulaGate text={"clause\n".repeat(200)} onAccept={() => {}} />);
    const area = screen.getByTestId("eula-text");
    expect(document.activeElement).toBe(area);
    // In the tab order itself, so that Tab from the buttons comes back to the text.
    expect(area.tabIndex).toBe(0);
  });

  test("Quit asks the program to quit and stores nothing; a failure is ignored", async () => {
    const fake = new FakeBridge().install().reject("quit_app", "failed to exit");
    layout(100, 400);
    render(<EulaGate text="x" onAccept={() => {}} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Quit" })));
    expect(fake.commands()).toEqual(["quit_app"]);
  });
});
