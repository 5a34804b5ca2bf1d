// A module worker of the page's own origin: the trigger engine runs its patterns in one.
import { answer } from "./worker_answer.js";

self.onmessage = ({ data }) => self.postMessage(answer(data));
