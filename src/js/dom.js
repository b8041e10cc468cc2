// Element builder shared by main.js and every screen module.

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
