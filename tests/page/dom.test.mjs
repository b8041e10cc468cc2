import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { installDocument } from './dom-env.mjs';

let env;
let el;
let clear;

before(async () => {
  env = installDocument();
  ({ el, clear } = await import('../../src/js/dom.js'));
});

after(() => env.restore());

test('el sets class, text, data, listeners, properties and attributes', () => {
  let clicks = 0;
  const node = el('button', {
    class: 'dp-b dp-b-run',
    text: 'Back up now',
    dataset: { jobId: 'j1' },
    onClick: () => (clicks += 1),
    disabled: false,
    title: 'Run',
    'aria-pressed': false,
    skipped: null,
    alsoSkipped: undefined,
  });
  assert.equal(node.tagName, 'BUTTON');
  assert.equal(node.className, 'dp-b dp-b-run');
  assert.equal(node.textContent, 'Back up now');
  assert.equal(node.getAttribute('data-job-id'), 'j1');
  node.click();
  assert.equal(clicks, 1);
  assert.equal(node.disabled, false);
  assert.equal(node.hasAttribute('disabled'), false);
  assert.equal(node.getAttribute('title'), 'Run');
  assert.equal(node.getAttribute('aria-pressed'), 'false');
  assert.equal(node.hasAttribute('skipped'), false);
  assert.equal(node.hasAttribute('alsoSkipped'), false);
});

test('an event-handler name without a function is dropped, never set as an attribute', () => {
  for (const value of ['alert(1)', 42, true, { handleEvent() {} }]) {
    const node = el('img', { onError: value, onclick: value, src: 'x' });
    assert.equal(node.hasAttribute('onerror'), false, `onError: ${String(value)}`);
    assert.equal(node.hasAttribute('onclick'), false, `onclick: ${String(value)}`);
    assert.equal(node.getAttribute('src'), 'x');
  }
});

test('only the property names take booleans; other keys become attribute text', () => {
  const input = el('input', { disabled: false, checked: true, readOnly: true, value: 'x' });
  assert.equal(input.disabled, false);
  assert.equal(input.checked, true);
  assert.equal(input.readOnly, true);
  assert.equal(input.value, 'x');
  assert.equal(input.hasAttribute('disabled'), false);

  // A non-property false is still an attribute, so the div is hidden.
  const div = el('div', { hidden: false });
  assert.equal(div.getAttribute('hidden'), 'false');
  assert.equal(div.hidden, true);
});

test('children flatten nested lists and skip empty values', () => {
  const b = el('li', { text: 'b' });
  const list = el('ul', null, 'a', [b, [null, 'c']], false, undefined, 7);
  assert.equal(list.textContent, 'abc7');
  assert.equal(list.childNodes.length, 4);
  assert.equal(list.childNodes[1], b);

  const withText = el('p', { text: 'Hello, ' }, el('strong', { text: 'world' }));
  assert.equal(withText.textContent, 'Hello, world');

  const markup = el('span', { text: '<b>not bold</b>' });
  assert.equal(markup.textContent, '<b>not bold</b>');
  assert.equal(markup.children.length, 0);
});

test('clear removes every child', () => {
  const list = el('ul', undefined, el('li'), 'text', el('li'));
  clear(list);
  assert.equal(list.childNodes.length, 0);
  assert.equal(list.firstChild, null);
});
