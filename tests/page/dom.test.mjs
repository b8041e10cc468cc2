import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { FakeDocument, installGlobals } from './fake-dom.mjs';

let env;
let el;
let clear;

before(async () => {
  env = installGlobals({ document: new FakeDocument() });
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
  assert.deepEqual(node.dataset, { jobId: 'j1' });
  node.dispatch('click');
  assert.equal(clicks, 1);
  assert.equal(node.disabled, false);
  assert.equal(node.hasAttribute('disabled'), false);
  assert.equal(node.getAttribute('title'), 'Run');
  assert.equal(node.getAttribute('aria-pressed'), 'false');
  assert.equal(node.hasAttribute('skipped'), false);
  assert.equal(node.hasAttribute('alsoSkipped'), false);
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
