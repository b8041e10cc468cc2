// A browser document for the page's modules under node's test runner
// (happy-dom). Not a test file itself.
import { Window } from 'happy-dom';

// Installs a fresh window's document as the global one; restore() removes it.
export function installDocument() {
  const window = new Window({ url: 'http://127.0.0.1/' });
  const previous = globalThis.document;
  globalThis.document = window.document;
  return {
    window,
    document: window.document,
    async restore() {
      globalThis.document = previous;
      await window.happyDOM.close();
    },
  };
}
