// A deliberately small stand-in for the browser document, enough for the
// page's modules: elements, text nodes, attributes, classes, listeners,
// class selectors, and hand-driven timers. Not a test file itself. New
// tests take a real document from dom-env.mjs (happy-dom) instead.

import { readFileSync } from 'node:fs';

class FakeNode {
  constructor(ownerDocument) {
    this.ownerDocument = ownerDocument;
    this.parentNode = null;
    this.childNodes = [];
  }

  get firstChild() {
    return this.childNodes[0] ?? null;
  }

  appendChild(child) {
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.push(child);
    return child;
  }

  removeChild(child) {
    const index = this.childNodes.indexOf(child);
    if (index < 0) throw new Error('not a child');
    this.childNodes.splice(index, 1);
    child.parentNode = null;
    return child;
  }

  remove() {
    if (this.parentNode) this.parentNode.removeChild(this);
  }

  get textContent() {
    return this.childNodes.map((child) => child.textContent).join('');
  }

  set textContent(value) {
    for (const child of this.childNodes) child.parentNode = null;
    this.childNodes = [];
    const text = value === null || value === undefined ? '' : String(value);
    if (text !== '') this.appendChild(new FakeText(this.ownerDocument, text));
  }
}

class FakeText extends FakeNode {
  constructor(ownerDocument, data) {
    super(ownerDocument);
    this.data = data;
  }

  get textContent() {
    return this.data;
  }

  set textContent(value) {
    this.data = String(value);
  }
}

class FakeClassList {
  constructor(element) {
    this.element = element;
  }

  #names() {
    return this.element.className.split(/\s+/).filter(Boolean);
  }

  contains(name) {
    return this.#names().includes(name);
  }

  add(...names) {
    const set = this.#names();
    for (const name of names) if (!set.includes(name)) set.push(name);
    this.element.className = set.join(' ');
  }

  remove(...names) {
    this.element.className = this.#names()
      .filter((name) => !names.includes(name))
      .join(' ');
  }
}

export class FakeElement extends FakeNode {
  constructor(ownerDocument, tagName) {
    super(ownerDocument);
    this.tagName = tagName.toUpperCase();
    this.attributes = new Map();
    this.dataset = {};
    this.style = {};
    this.listeners = new Map();
    this.classList = new FakeClassList(this);
    this.markup = null;
  }

  get className() {
    return this.attributes.get('class') ?? '';
  }

  set className(value) {
    this.attributes.set('class', String(value));
  }

  get id() {
    return this.attributes.get('id') ?? '';
  }

  set id(value) {
    this.attributes.set('id', String(value));
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
    // A data-* attribute shows in dataset, as in a browser (data-job-id is jobId).
    if (name.startsWith('data-')) {
      this.dataset[name.slice(5).replace(/-([a-z])/g, (_, c) => c.toUpperCase())] = String(value);
    }
  }

  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  hasAttribute(name) {
    return this.attributes.has(name);
  }

  removeAttribute(name) {
    this.attributes.delete(name);
  }

  get children() {
    return this.childNodes.filter((node) => node instanceof FakeElement);
  }

  // Markup is kept as written; tests read it back as a string.
  set innerHTML(value) {
    this.textContent = '';
    this.markup = String(value);
  }

  get innerHTML() {
    return this.markup ?? '';
  }

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }

  dispatch(type, event = {}) {
    for (const fn of this.listeners.get(type) ?? []) fn({ type, target: this, ...event });
  }

  *descendants() {
    for (const child of this.children) {
      yield child;
      yield* child.descendants();
    }
  }

  // Class selectors only, optionally comma-separated: ".a, .b".
  querySelector(selector) {
    const classes = selector.split(',').map((part) => part.trim());
    for (const node of this.descendants()) {
      if (classes.some((c) => c.startsWith('.') && node.classList.contains(c.slice(1)))) return node;
    }
    return null;
  }
}

export class FakeTimers {
  constructor() {
    this.now = 0;
    this.queue = [];
    this.nextId = 1;
  }

  setTimeout = (fn, ms = 0) => {
    const id = this.nextId++;
    this.queue.push({ id, at: this.now + Math.max(0, ms), fn });
    return id;
  };

  clearTimeout = (id) => {
    this.queue = this.queue.filter((t) => t.id !== id);
  };

  // Runs every timer due within the next `ms`, in time order.
  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      this.queue.sort((a, b) => a.at - b.at || a.id - b.id);
      const next = this.queue[0];
      if (!next || next.at > end) break;
      this.queue.shift();
      this.now = next.at;
      next.fn();
    }
    this.now = end;
  }
}

export class FakeDocument {
  constructor() {
    this.readyState = 'complete';
    this.body = new FakeElement(this, 'body');
    this.listeners = new Map();
  }

  createElement(tag) {
    return new FakeElement(this, tag);
  }

  createTextNode(text) {
    return new FakeText(this, String(text));
  }

  getElementById(id) {
    for (const node of this.body.descendants()) if (node.id === id) return node;
    return null;
  }

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }
}

const INDEX_HTML = new URL('../../src/index.html', import.meta.url);

// Builds a document holding every element of the page's markup that has an
// id, with its tag, classes, disabled state and text, nested as in the
// markup so lookups within the detail pane behave.
export function documentFromIndexHtml() {
  const html = readFileSync(INDEX_HTML, 'utf8');
  const doc = new FakeDocument();
  const stack = [doc.body];
  const tagRe = /<(\/?)([a-zA-Z][a-zA-Z0-9]*)([^>]*?)(\/?)>([^<]*)/g;
  const VOID = new Set(['meta', 'link', 'input', 'br', 'img', 'path', 'rect', 'circle']);
  for (const m of html.matchAll(tagRe)) {
    const [, closing, tag, attrs, selfClosing, text] = m;
    const lower = tag.toLowerCase();
    if (closing) {
      if (stack.length > 1 && stack[stack.length - 1].tagName === tag.toUpperCase()) stack.pop();
      continue;
    }
    if (['html', 'head', 'body', 'meta', 'link', 'title', 'script'].includes(lower)) continue;
    const element = doc.createElement(lower);
    for (const a of attrs.matchAll(/([a-zA-Z-]+)(?:="([^"]*)")?/g)) {
      const [, name, value] = a;
      element.setAttribute(name, value ?? '');
      if (name === 'disabled') element.disabled = true;
    }
    if (text.trim() !== '') element.appendChild(doc.createTextNode(text.trim()));
    stack[stack.length - 1].appendChild(element);
    if (!selfClosing && !VOID.has(lower)) stack.push(element);
  }
  return doc;
}

// Installs a page-like global environment and returns a restore function.
export function installGlobals({ document, timers, bridge, alerts = [], storage = new Map() }) {
  const saved = {};
  const windowListeners = new Map();
  const globals = {
    document,
    window: globalThis,
    ferrovane: bridge,
    setTimeout: timers ? timers.setTimeout : globalThis.setTimeout,
    clearTimeout: timers ? timers.clearTimeout : globalThis.clearTimeout,
    alert: (text) => alerts.push(text),
    localStorage: {
      getItem: (key) => (storage.has(key) ? storage.get(key) : null),
      setItem: (key, value) => storage.set(key, String(value)),
    },
    addEventListener: (type, fn) => {
      if (!windowListeners.has(type)) windowListeners.set(type, []);
      windowListeners.get(type).push(fn);
    },
  };
  for (const [key, value] of Object.entries(globals)) {
    saved[key] = Object.getOwnPropertyDescriptor(globalThis, key);
    if (value === undefined) delete globalThis[key];
    else Object.defineProperty(globalThis, key, { value, configurable: true, writable: true });
  }
  return {
    windowListeners,
    restore() {
      for (const [key, descriptor] of Object.entries(saved)) {
        if (descriptor) Object.defineProperty(globalThis, key, descriptor);
        else delete globalThis[key];
      }
    },
  };
}
