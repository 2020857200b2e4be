import { render } from "preact";
import { Controller } from "./controller";
import { App } from "./ui/app";
import "./style.css";

const controller = new Controller();
render(<App c={controller} />, document.getElementById("app")!);
void controller.start();
