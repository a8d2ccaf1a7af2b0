// Format conversion: the models of a folder with the format each is recognised as, their deletion, and converting
// one to GGUF with the conversion dialog's choices. A conversion answers only when the converter has ended.

import { getJson, postJson } from '../api';
import type { Context } from '../context';
import { busy, fill, h, Notice, section } from '../dom';
import { recordFields, requestBody, type FieldSpec } from '../fields';
import { Form, showRefusal } from '../form';
import type { OptionRecord } from '../messages';
import { requestRecord } from '../schemas';

interface FormatEntry {
  model_name: string;
  format: string;
  is_lora: boolean;
}

const LABELS: Record<string, string> = {
  input_model_path: 'Model folder',
  output_folder_path: 'Output folder',
  convert_format: 'Output format',
  quantization_type: 'Quantization type',
  base_model_path: 'Base model folder (LoRA adapters)',
};

// The conversion options name the choices of two members; the rest are folders to type.
function withChoices(specs: FieldSpec[], options: Record<string, OptionRecord>): FieldSpec[] {
  const choices: Record<string, OptionRecord | undefined> = {
    convert_format: options.output_format,
    quantization_type: options.quantization_bit_type,
  };
  return specs.map((spec) => {
    const option = choices[spec.name];
    if (!option || !Array.isArray(option.options)) return spec;
    const values = option.options.map(String);
    return {
      ...spec,
      hint: option.desc,
      control: { kind: 'select', options: values.map((value) => ({ value, label: value })) },
      initial: values.includes(String(spec.initial)) ? spec.initial : (values[0] ?? ''),
    };
  });
}

export function conversionPanel(context: Context): { element: HTMLElement } {
  let form: Form | null = null;
  const area = h('div', {}, 'Reading the conversion options…');
  const notice = new Notice();
  const scanFolder = h('input', { type: 'text', name: 'scan_folder', placeholder: '~/model' });
  const scanButton = h('button', { onclick: () => void scan() }, 'List its models');
  const found = h('div', { class: 'formats' });
  const convertButton = h('button', { class: 'primary', onclick: () => void convert() }, 'Convert');

  const element = section(
    'Conversion',
    h('div', { class: 'inline' }, h('label', {}, 'Folder '), scanFolder, scanButton),
    found,
    area,
    h('div', { class: 'actions' }, convertButton),
    notice.element,
  );

  async function build(): Promise<void> {
    try {
      const [record, options] = await Promise.all([
        requestRecord('/model_conversion'),
        getJson<Record<string, OptionRecord>>('/get_conversion_options'),
      ]);
      form = new Form(withChoices(recordFields(record, { labels: LABELS }), options));
      fill(area, form.element);
    } catch (error) {
      fill(area, h('div', { class: 'notice', data: { kind: 'error' } }, String(error instanceof Error ? error.message : error)));
    }
  }

  async function scan(): Promise<void> {
    const folder = scanFolder.value.trim();
    await busy(scanButton, async () => {
      try {
        const answer = await getJson<{ message: FormatEntry[] }>('/show_model_format', {
          input_model_path: folder,
          show_type: 'all',
        });
        fill(
          found,
          answer.message.length === 0
            ? h('p', {}, 'No model found in this folder.')
            : h(
                'table',
                { class: 'table' },
                h('tr', {}, ...['Model', 'Format', ''].map((title) => h('th', {}, title))),
                ...answer.message.map((entry) =>
                  h(
                    'tr',
                    {},
                    h('td', {}, entry.model_name),
                    h('td', {}, entry.format),
                    h(
                      'td',
                      { class: 'row-actions' },
                      h('button', { onclick: () => form?.set({ input_model_path: `${folder.replace(/\/$/, '')}/${entry.model_name}` }) }, 'Convert this'),
                      h('button', { onclick: () => void remove(folder, entry.model_name) }, 'Delete'),
                    ),
                  ),
                ),
              ),
        );
      } catch (error) {
        notice.error(error instanceof Error ? error.message : String(error));
      }
    });
  }

  async function remove(folder: string, name: string): Promise<void> {
    if (!window.confirm(`Delete ${folder}/${name} with everything in it?`)) return;
    try {
      notice.ok((await postJson<{ message: string }>('/delete_model', { model_path: folder, model_name: name })).message);
    } catch (error) {
      notice.error(error instanceof Error ? error.message : String(error));
    }
    await scan();
  }

  async function convert(): Promise<void> {
    const current = form;
    if (!current) return;
    await busy(convertButton, async () => {
      current.clearErrors();
      notice.info('Converting… (the answer comes when the converter has ended)');
      try {
        const record = await requestRecord('/model_conversion');
        notice.ok((await postJson<{ message: string }>('/model_conversion', requestBody(current.values(), record))).message);
      } catch (error) {
        showRefusal(error, notice, [current]);
      }
    });
  }

  context.whenServiceReturns(() => {
    if (!form) void build();
  });
  void build();
  return { element };
}
