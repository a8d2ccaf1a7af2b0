// Form fields from what the service publishes: its option catalogues (how to present a setting, which values it
// offers) and the request records of its API description (which members a route takes, of which JSON type).
// The console never judges a value itself: what the user typed goes to the service in the type the record
// declares when it reads as one, and as typed otherwise, so the service's own 422 message comes back for it.

import type { OptionRecord } from './messages';

export interface JsonSchema {
  type?: string;
  anyOf?: JsonSchema[];
  enum?: unknown[];
  items?: JsonSchema;
  default?: unknown;
  $ref?: string;
  properties?: Record<string, JsonSchema>;
  required?: string[];
}

// What a field holds while the user edits it.
export type RawValue = string | boolean | string[];

export type Control =
  | { kind: 'text'; multiline?: boolean }
  | { kind: 'number' }
  | { kind: 'select'; options: { value: string; label: string }[] }
  | { kind: 'multi'; options: string[] }
  | { kind: 'check' };

export interface FieldSpec {
  name: string; // the request member it fills
  label: string;
  hint: string;
  control: Control;
  initial: RawValue;
  // A choice that fills another field instead of being sent (the model catalogue fills model_path).
  fills?: string;
}

export interface FieldText {
  labels?: Record<string, string>;
  hints?: Record<string, string>;
  starting?: Record<string, RawValue>;
}

// The component a $ref names, or the schema itself.
export function resolve(schema: JsonSchema, components: Record<string, JsonSchema>): JsonSchema {
  const name = schema.$ref?.split('/').pop();
  return name && components[name] ? components[name] : schema;
}

// The JSON type a member takes: the one type besides null of an anyOf, and whether null is allowed.
export function shape(schema: JsonSchema): { type: string; nullable: boolean; items?: JsonSchema; enum?: unknown[] } {
  if (schema.anyOf) {
    const others = schema.anyOf.filter((option) => option.type !== 'null');
    const inner = others.length === 1 && others[0] ? shape(others[0]) : { type: 'any', nullable: false };
    return { ...inner, nullable: others.length < schema.anyOf.length };
  }
  const result: { type: string; nullable: boolean; items?: JsonSchema; enum?: unknown[] } = {
    type: schema.type ?? 'any',
    nullable: false,
  };
  if (schema.items) result.items = schema.items;
  if (schema.enum) result.enum = schema.enum;
  return result;
}

const INTEGER = /^[-+]?\d+$/;
const NUMBER = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;

function asText(raw: RawValue): string {
  return Array.isArray(raw) ? raw.join(',') : String(raw);
}

// The value to send for what a field holds, in the type the member declares.
export function toWire(raw: RawValue, schema: JsonSchema): unknown {
  const { type, nullable, items } = shape(schema);
  const text = asText(raw).trim();
  switch (type) {
    case 'boolean':
      if (typeof raw === 'boolean') return raw;
      return text === 'true' ? true : text === 'false' ? false : raw;
    case 'integer':
      if (text === '' && nullable) return null;
      return INTEGER.test(text) ? Number(text) : asText(raw);
    case 'number':
      if (text === '' && nullable) return null;
      return NUMBER.test(text) ? Number(text) : asText(raw);
    case 'string':
      if (text === '' && nullable) return null;
      return asText(raw);
    case 'array':
      if (items && shape(items).type !== 'string') return [];
      if (Array.isArray(raw)) return raw;
      return asText(raw)
        .split(/[\n,]/)
        .map((part) => part.trim())
        .filter((part) => part !== '');
    default:
      return raw;
  }
}

// A request body: every member of the record that a field or a fixed value gives; the others are left out, so
// the service applies its defaults or names them as missing.
export function requestBody(
  values: Record<string, RawValue>,
  record: JsonSchema,
  fixed: Record<string, unknown> = {},
): Record<string, unknown> {
  const body: Record<string, unknown> = {};
  for (const [name, member] of Object.entries(record.properties ?? {})) {
    if (name in fixed) body[name] = fixed[name];
    else if (name in values) body[name] = toWire(values[name] as RawValue, member);
  }
  return body;
}

// What a field shows for a value the service gave back (resume parameters, a schedule record).
export function rawFrom(value: unknown, control: Control): RawValue {
  if (control.kind === 'check') return value === true || value === 'true';
  if (control.kind === 'multi') {
    if (Array.isArray(value)) return value.map(String);
    return typeof value === 'string' && value !== '' ? value.split(',').map((part) => part.trim()) : [];
  }
  return value === null || value === undefined ? '' : String(value);
}

export function humanise(name: string): string {
  const words = name.replace(/_/g, ' ').trim();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// Fields for an option catalogue (/finetune_options): one per record whose key the start record takes, in the
// catalogue's order, then one per further member of the record that no catalogue entry offers.
export function catalogueFields(
  catalogue: Record<string, OptionRecord>,
  record: JsonSchema,
  text: FieldText = {},
  fixed: readonly string[] = [],
): FieldSpec[] {
  const properties = record.properties ?? {};
  const fields: FieldSpec[] = [];
  const covered = new Set<string>(fixed);
  for (const [key, option] of Object.entries(catalogue)) {
    const options = option.options;
    if (Array.isArray(options) && options.some((entry) => typeof entry === 'object' && entry !== null)) {
      // The model catalogue: entries with a path (and more), one of which fills the model path.
      const entries = options as { name?: unknown; path?: unknown }[];
      fields.push({
        name: key,
        label: option.name,
        hint: option.desc,
        fills: 'model_path',
        control: {
          kind: 'select',
          options: entries.map((entry) => ({ value: String(entry.path ?? ''), label: String(entry.name ?? entry.path) })),
        },
        initial: String(entries[0]?.path ?? ''),
      });
      continue;
    }
    if (!(key in properties) || covered.has(key)) continue; // offered, but this start record has no such member
    covered.add(key);
    const starting = text.starting?.[key];
    const list = Array.isArray(options) ? options.map(String) : [];
    let control: Control;
    let initial: RawValue;
    let hint = option.desc;
    switch (option.type) {
      case 'select-one':
        control = { kind: 'select', options: list.map((value) => ({ value, label: value })) };
        initial = starting ?? list[0] ?? '';
        break;
      case 'multi-select':
        control = { kind: 'multi', options: list };
        initial = starting ?? list.slice(0, 1);
        break;
      case 'int':
      case 'float':
        control = { kind: 'number' };
        initial = starting ?? String(option.min ?? '');
        hint = `${option.desc} (${option.min} to ${option.max})`;
        break;
      default:
        control = { kind: 'text' };
        initial = starting ?? (typeof options === 'string' ? options : '');
    }
    fields.push({ name: key, label: option.name, hint, control, initial });
  }
  const rest = Object.fromEntries(Object.entries(properties).filter(([name]) => !covered.has(name)));
  return [...fields, ...recordFields({ properties: rest }, text)];
}

// Fields for every member of a request record, presented by its JSON type.
export function recordFields(record: JsonSchema, text: FieldText = {}, skip: readonly string[] = []): FieldSpec[] {
  const fields: FieldSpec[] = [];
  for (const [name, member] of Object.entries(record.properties ?? {})) {
    if (skip.includes(name)) continue;
    const { type, items, enum: choices } = shape(member);
    if (type === 'array' && items && shape(items).type !== 'string') continue; // nothing a field can fill
    const starting = text.starting?.[name];
    const fallback = member.default === null || member.default === undefined ? '' : String(member.default);
    let control: Control;
    let initial: RawValue;
    if (choices) {
      control = { kind: 'select', options: choices.map((value) => ({ value: String(value), label: String(value) })) };
      initial = starting ?? (fallback || String(choices[0] ?? ''));
    } else if (type === 'boolean') {
      control = { kind: 'check' };
      initial = starting ?? member.default === true;
    } else if (type === 'integer' || type === 'number') {
      control = { kind: 'number' };
      initial = starting ?? fallback;
    } else {
      control = { kind: 'text', multiline: type === 'array' };
      initial = starting ?? fallback;
    }
    fields.push({ name, label: text.labels?.[name] ?? humanise(name), hint: text.hints?.[name] ?? '', control, initial });
  }
  return fields;
}
