import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import App from "./App";
import "./index.css";

// The first render, and with it the page's first call to the back end, happens while this module
// runs rather than in tasks the scheduler runs later: the answer is on its way while the browser
// lays out and paints.
const root = createRoot(document.getElementById("root")!);
flushSync(() => root.render(<App />));
