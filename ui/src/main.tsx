import { render } from "preact";
import { App, startFirstCalls } from "./App";
import "./styles.css";

render(<App first={startFirstCalls()} />, document.getElementById("root")!);
