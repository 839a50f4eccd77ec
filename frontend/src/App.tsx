import { useEffect, useState } from "react";
import { getEulaStatus } from "./api";

export type EulaState = "checking" | "needed" | "accepted";

export default function App() {
  const [eulaState, setEulaState] = useState<EulaState>("checking");

  useEffect(() => {
    let live = true;
    getEulaStatus().then(
      (status) => {
        if (live) setEulaState(status.accepted ? "accepted" : "needed");
      },
      (reason) => console.warn("get_eula_status failed:", reason),
    );
    return () => {
      live = false;
    };
  }, []);

  return <div className="h-full w-full" data-eula={eulaState} />;
}
