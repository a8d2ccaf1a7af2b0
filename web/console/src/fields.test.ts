import { describe, expect, it } from 'vitest';

import { catalogueFields, requestBody, toWire, type JsonSchema } from './fields';
import type { OptionRecord } from './messages';

const integer: JsonSchema = { type: 'integer' };
const text: JsonSchema = { type: 'string' };
const nullableNumber: JsonSchema = { anyOf: [{ type: 'number' }, { type: 'null' }], default: 0.05 };
const texts: JsonSchema = { type: 'array', items: { type: 'string' } };

describe('toWire', () => {
  // What reads as the declared type goes as that type; anything else goes as typed, for the service to judge.
  it.each([
    ['an integer from digits', '1024', integer, 1024],
    ['an integer that is not one stays text', '1.5', integer, '1.5'],
    ['an empty integer stays text', '', integer, ''],
    ['a number in exponent form', '5e-5', nullableNumber, 0.00005],
    ['an empty nullable number is null', ' ', nullableNumber, null],
    ['a number that is not one stays text', 'a little', nullableNumber, 'a little'],
    ['a learning rate declared as text stays text', '5e-5', text, '5e-5'],
    ['chosen options of a text member join with commas', ['0', '1'], text, '0,1'],
    ['a boolean choice of a select', 'false', { type: 'boolean' }, false],
    ['a list from a comma-separated text', 'a.json, b.json', texts, ['a.json', 'b.json']],
    ['a list of records cannot be typed', 'x', { type: 'array', items: { $ref: '#/x' } }, []],
  ])('%s', (_case, raw, schema, wire) => {
    expect(toWire(raw, schema)).toEqual(wire);
  });
});

describe('catalogueFields', () => {
  const catalogue: Record<string, OptionRecord> = {
    visible_devices: { name: 'Visible Devices', type: 'multi-select', desc: '', key: 'visible_devices', options: ['0', '1'] },
    model_config: {
      name: 'MODEL CONFIG',
      type: 'select-one',
      desc: '',
      key: 'model_config',
      options: [{ name: 'Llama', path: '/m/llama' }],
    },
    precision: { name: 'Precision', type: 'select-one', desc: '', key: 'precision', options: ['fp16'] },
    IMAGE_FOLDER: { name: 'IMAGE_FOLDER', type: 'text', desc: '', key: 'dataset', options: '/d/images' },
    max_length: { name: 'Max Length', type: 'int', desc: 'Length.', key: 'max_length', min: 0, max: 8192 },
  };
  const record: JsonSchema = {
    properties: {
      experiment_name: text,
      visible_devices: text,
      IMAGE_FOLDER: text,
      max_length: integer,
      is_resume: { type: 'boolean' },
      is_multinode: { type: 'boolean' },
    },
  };

  it('offers what the start record takes, the model catalogue as a choice that fills the model path', () => {
    const fields = catalogueFields(catalogue, record, { starting: { max_length: '1024' } }, ['is_multinode']);
    expect(fields.map((f) => [f.name, f.control.kind, f.initial])).toEqual([
      ['visible_devices', 'multi', ['0']],
      ['model_config', 'select', '/m/llama'],
      ['IMAGE_FOLDER', 'text', '/d/images'], // named by its response key, not by its "key"
      ['max_length', 'number', '1024'],
      ['experiment_name', 'text', ''],
      ['is_resume', 'check', false],
    ]);
    expect(fields[1]?.fills).toBe('model_path');
    expect(fields[3]?.hint).toBe('Length. (0 to 8192)');
  });

  it('builds the body from the record: fields in their types, fixed values, nothing the record lacks', () => {
    const values = { visible_devices: ['0', '1'], max_length: '2048', model_config: '/m/llama', is_resume: true };
    expect(requestBody(values, record, { is_multinode: false })).toEqual({
      visible_devices: '0,1',
      max_length: 2048,
      is_resume: true,
      is_multinode: false,
    });
  });
});
