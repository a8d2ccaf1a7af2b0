// A few helpers for building the page with the DOM directly: the console is small enough to need no framework.

export type Child = Node | string | number | null | undefined | false;

type Handler = (event: Event) => void;
export type Props = {
  class?: string;
  data?: Record<string, string>;
  [attribute: string]: string | number | boolean | Handler | Record<string, string> | undefined;
};

// h('button', {class: 'primary', onclick: start}, 'Start'): an element with attributes, handlers and children.
// `value`, `checked` and `disabled` are set as properties, so they also work after the user has typed.
export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === false) continue;
    if (name === 'class') {
      element.className = String(value);
    } else if (name === 'data') {
      Object.assign(element.dataset, value);
    } else if (name.startsWith('on') && typeof value === 'function') {
      element.addEventListener(name.slice(2), value as Handler);
    } else if (name === 'value' || name === 'checked' || name === 'disabled') {
      (element as unknown as Record<string, unknown>)[name] = value;
    } else {
      element.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(element, ...children);
  return element;
}

export function append(parent: Node, ...children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    parent.appendChild(typeof child === 'object' ? child : document.createTextNode(String(child)));
  }
}

// Replaces everything inside `parent`.
export function fill(parent: Element, ...children: Child[]): void {
  parent.replaceChildren();
  append(parent, ...children);
}

// A titled block of a page.
export function section(title: string, ...children: Child[]): HTMLElement {
  return h('section', { class: 'panel' }, h('h2', {}, title), ...children);
}

// A line that says how an action went: an error in red, a success in green, or nothing.
export class Notice {
  readonly element = h('div', { class: 'notice', role: 'status' });

  error(text: string): void {
    this.set('error', text);
  }
  ok(text: string): void {
    this.set('ok', text);
  }
  info(text: string): void {
    this.set('info', text);
  }
  clear(): void {
    this.element.textContent = '';
    delete this.element.dataset.kind;
  }
  private set(kind: string, text: string): void {
    this.element.dataset.kind = kind;
    this.element.textContent = text;
  }
}

// Disables a button while its action runs, so a slow route is not called twice.
export async function busy<T>(button: HTMLButtonElement, action: () => Promise<T>): Promise<T> {
  button.disabled = true;
  try {
    return await action();
  } finally {
    button.disabled = false;
  }
}

export function formatNumber(value: number | null | undefined, digits = 1): string {
  return value === null || value === undefined || Number.isNaN(value) ? '–' : value.toFixed(digits);
}
