// Runs in a sandboxed frame (an origin of its own) and tells the parent page what it could reach.
const frame = {
  origin: self.origin,
  bridge: typeof window.__VRLQ_IPC__,
  handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vrlq),
};
try {
  parent.__VRLQ_IPC__.invoke("test_report", { result: { fromFrame: true } });
  frame.parentBridge = "reached";
} catch (err) {
  frame.parentBridge = err.name;
}
parent.postMessage({ frame }, "*");
