// Element builder shared by main.js and every screen module, and the boxes
// that show a folder path.

// Names assigned as element properties rather than attributes, so that a
// boolean false really means off (an attribute is on whatever its text).
const PROPS = new Set(['checked', 'disabled', 'value', 'selected', 'readOnly']);

// The attribute a dataset key stands for (jobId is data-job-id). Set as an
// attribute: writing through the dataset object costs several times more,
// which shows in lists of thousands of run-band cells.
const DATA_NAMES = new Map();
function dataAttribute(name) {
  let attribute = DATA_NAMES.get(name);
  if (attribute === undefined) {
    attribute = `data-${name.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}`;
    DATA_NAMES.set(name, attribute);
  }
  return attribute;
}

function appendChildren(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) {
      appendChildren(node, child);
    } else if (typeof child === 'string' || typeof child === 'number') {
      node.appendChild(document.createTextNode(String(child)));
    } else {
      node.appendChild(child);
    }
  }
}

// Builds an element. Texts always go in as text, never as markup, so names,
// paths and messages from outside cannot inject anything.
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === null || value === undefined) continue;
    if (key === 'class') {
      node.className = value;
    } else if (key === 'text') {
      node.textContent = value;
    } else if (key === 'dataset') {
      for (const [name, data] of Object.entries(value)) node.setAttribute(dataAttribute(name), String(data));
    } else if (key.startsWith('on')) {
      // Only a function becomes a listener; any other value under an
      // event-handler name is dropped rather than set as an attribute.
      if (typeof value === 'function') node.addEventListener(key.slice(2).toLowerCase(), value);
    } else if (PROPS.has(key)) {
      node[key] = value;
    } else {
      node.setAttribute(key, String(value));
    }
  }
  appendChildren(node, children);
  return node;
}

export function clear(node) {
  node.textContent = '';
}

// ---- Path boxes -----------------------------------------------------------
// A read-only box that shows a folder path keeps the whole path as its value
// (to be selected and copied) and as its tooltip, and shows the path's end,
// the folder's own name, when the path is wider than the box. A text input
// shows the start of its text, and scrolls back to it whenever it loses the
// focus; so the end is brought into view once the box is drawn, after it
// loses the focus, and when the window changes size or a font arrives (both
// move the end).

const PATH_BOX = 'data-path-box';
const watchedDocuments = new WeakSet();

function showEnd(box) {
  if (box.ownerDocument.activeElement === box) return;
  box.scrollLeft = box.scrollWidth;
}

// Brings the end of every path box under `root` into view.
function showPathEnds(root) {
  for (const box of root.querySelectorAll(`[${PATH_BOX}]`)) showEnd(box);
}

function watchDocument(doc) {
  if (watchedDocuments.has(doc)) return;
  watchedDocuments.add(doc);
  const again = () => showPathEnds(doc);
  doc.defaultView?.addEventListener('resize', again);
  doc.fonts?.addEventListener?.('loadingdone', again);
}

// Shows `path` (null for none) in `box`, a read-only text input, as a path
// box.
export function setPath(box, path) {
  const text = path === null || path === undefined ? '' : String(path);
  box.value = text;
  if (text === '') box.removeAttribute('title');
  else box.title = text;
  if (!box.hasAttribute(PATH_BOX)) {
    box.setAttribute(PATH_BOX, '');
    // The box goes back to its start after the blur has been handled.
    box.addEventListener('blur', () => queueMicrotask(() => showEnd(box)));
    watchDocument(box.ownerDocument);
  }
  // A new box is put in its place by the code that built it, after this
  // returns; its end can be found once it is laid out.
  queueMicrotask(() => showEnd(box));
}

// A read-only path box; `props` as for el().
export function pathBox(path, props) {
  const box = el('input', { type: 'text', readOnly: true, ...props });
  setPath(box, path);
  return box;
}
