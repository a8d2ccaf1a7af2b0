// A form drawn from field specifications (fields.ts). Each field has a slot beside it where the service's message
// about that member appears when a request is refused (422).

import { ApiError, type FieldError } from './api';
import { h, type Notice } from './dom';
import { rawFrom, type FieldSpec, type RawValue } from './fields';

interface Field {
  spec: FieldSpec;
  element: HTMLElement;
  error: HTMLElement;
  read(): RawValue;
  write(value: RawValue): void;
}

export class Form {
  readonly element: HTMLElement;
  private readonly fields = new Map<string, Field>();

  constructor(specs: readonly FieldSpec[], className = 'form-grid') {
    this.element = h('div', { class: className });
    for (const spec of specs) {
      const field = makeField(spec, (target, value) => this.fields.get(target)?.write(value));
      this.fields.set(spec.name, field);
      this.element.appendChild(field.element);
    }
  }

  has(name: string): boolean {
    return this.fields.has(name);
  }

  values(): Record<string, RawValue> {
    const values: Record<string, RawValue> = {};
    for (const [name, field] of this.fields) {
      if (!field.element.hidden) values[name] = field.read();
    }
    return values;
  }

  value(name: string): RawValue | undefined {
    return this.fields.get(name)?.read();
  }

  // Shows values the service gave back; members without a field are ignored.
  set(values: Record<string, unknown>): void {
    for (const [name, value] of Object.entries(values)) {
      const field = this.fields.get(name);
      if (field) field.write(rawFrom(value, field.spec.control));
    }
  }

  show(name: string, shown: boolean): void {
    const field = this.fields.get(name);
    if (field) field.element.hidden = !shown;
  }

  onChange(name: string, listener: (value: RawValue) => void): void {
    const field = this.fields.get(name);
    field?.element.addEventListener('change', () => listener(field.read()));
  }

  clearErrors(): void {
    for (const field of this.fields.values()) {
      field.error.textContent = '';
      field.element.classList.remove('invalid');
    }
  }

  // Puts each message beside its field; answers the messages that belong to no field of this form.
  showErrors(errors: readonly FieldError[]): FieldError[] {
    this.clearErrors();
    const unplaced: FieldError[] = [];
    for (const error of errors) {
      const field = this.fields.get(error.field);
      if (!field || field.element.hidden) {
        unplaced.push(error);
        continue;
      }
      field.error.textContent = field.error.textContent ? `${field.error.textContent}; ${error.message}` : error.message;
      field.element.classList.add('invalid');
    }
    return unplaced;
  }
}

function makeField(spec: FieldSpec, fill: (target: string, value: RawValue) => void): Field {
  const error = h('span', { class: 'field-error', role: 'alert' });
  const hint = spec.hint ? h('small', { class: 'hint' }, spec.hint) : null;
  const control = spec.control;
  let input: HTMLElement;
  let read: () => RawValue;
  let write: (value: RawValue) => void;

  switch (control.kind) {
    case 'select': {
      const select = h(
        'select',
        { name: spec.name },
        ...control.options.map((option) => h('option', { value: option.value }, option.label)),
      );
      read = () => select.value;
      write = (value) => {
        select.value = String(value);
      };
      if (spec.fills) {
        const target = spec.fills;
        select.addEventListener('change', () => fill(target, select.value));
      }
      input = select;
      break;
    }
    case 'multi': {
      const boxes = control.options.map((option) => h('input', { type: 'checkbox', name: spec.name, value: option }));
      read = () => boxes.filter((box) => box.checked).map((box) => box.value);
      write = (value) => {
        const chosen = Array.isArray(value) ? value : String(value).split(',');
        boxes.forEach((box) => (box.checked = chosen.includes(box.value)));
      };
      input = h(
        'span',
        { class: 'choices' },
        ...boxes.map((box) => h('label', { class: 'choice' }, box, box.value)),
        control.options.length === 0 ? h('em', {}, 'none offered') : null,
      );
      break;
    }
    case 'check': {
      const box = h('input', { type: 'checkbox', name: spec.name });
      read = () => box.checked;
      write = (value) => {
        box.checked = value === true || value === 'true';
      };
      input = box;
      break;
    }
    default: {
      const multiline = control.kind === 'text' && control.multiline === true;
      const box = multiline
        ? h('textarea', { name: spec.name, rows: 3 })
        : h('input', { name: spec.name, type: 'text', inputmode: control.kind === 'number' ? 'decimal' : 'text' });
      read = () => (multiline ? box.value.split('\n').filter((line) => line.trim() !== '') : box.value);
      write = (value) => {
        box.value = Array.isArray(value) ? value.join(multiline ? '\n' : ',') : String(value);
      };
      input = box;
    }
  }
  write(spec.initial);
  const element = h(
    'div',
    { class: `field field-${control.kind}`, data: { field: spec.name } },
    h('label', { class: 'label' }, spec.label),
    input,
    hint,
    error,
  );
  return { spec, element, error, read, write };
}

// Shows a refused request: each 422 message beside its field, the rest in the notice.
export function showRefusal(error: unknown, notice: Notice, forms: readonly Form[]): void {
  if (error instanceof ApiError && error.fieldErrors.length > 0) {
    let left: FieldError[] = error.fieldErrors;
    for (const form of forms) left = form.showErrors(left);
    notice.error(
      left.length
        ? `Refused: ${left.map((e) => (e.field ? `${e.field}: ${e.message}` : e.message)).join('; ')}`
        : 'Refused: see the messages beside the fields.',
    );
  } else {
    notice.error(error instanceof Error ? error.message : String(error));
  }
}
