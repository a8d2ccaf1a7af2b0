// Datasets: question-and-answer records produced from documents by a model, with the production's progress; the
// records to review and save as a training dataset; a preview of the datasets of a folder.

import { getJson, postJson, readLines, send } from '../api';
import type { Context, Page } from '../context';
import { busy, fill, h, Notice, section } from '../dom';
import { recordFields, requestBody, type JsonSchema } from '../fields';
import { Form, showRefusal } from '../form';
import { requestRecord } from '../schemas';

const DATASET_FOLDER = '~/LLaMA-Factory/data';

const LABELS: Record<string, string> = {
  FileFolder: 'Document folder',
  UploadFile: 'Documents (one path a line)',
  Name: 'Dataset name',
  Chosen_Model: 'Model (local folder or hub name)',
  num_QandA: 'Records wanted',
  NoLimit_QandA: 'No limit',
};

interface ProductionLine {
  Result: unknown[] | null;
  percentage?: number;
  error?: string;
  status_code: number;
}

interface Preview {
  name: string;
  data: unknown;
}

export function datasetsPage(context: Context): Page {
  let form: Form | null = null;
  let record: JsonSchema | null = null;
  const formArea = h('div', {}, 'Reading the production record…');
  const notice = new Notice();
  const recommended = h('div', { class: 'recommended' });
  const progress = h('progress', { id: 'dataset-progress', max: 100, value: 0 });
  const progressText = h('span', { class: 'hint' });
  const startButton = h('button', { class: 'primary', onclick: () => void produce() }, 'Produce');
  const stopButton = h('button', { class: 'danger', onclick: () => void stop() }, 'Stop');
  const recommendButton = h('button', { onclick: () => void recommend() }, 'Suggest models for these documents');

  const records = h('textarea', { id: 'dataset-records', rows: 12, spellcheck: 'false', placeholder: '[]' });
  const saveName = h('input', { type: 'text', name: 'save_name' });
  const saveFolder = h('input', { type: 'text', name: 'save_folder', value: DATASET_FOLDER });
  const saveButton = h('button', { class: 'primary', onclick: () => void save() }, 'Save');
  const saveNotice = new Notice();

  const previewFolder = h('input', { type: 'text', name: 'dataset_loc', value: DATASET_FOLDER });
  const previewButton = h('button', { onclick: () => void preview() }, 'Show');
  const previewArea = h('div', { id: 'dataset-preview' });
  const previewNotice = new Notice();

  const element = h(
    'section',
    { id: 'datasets', class: 'page' },
    h('div', { class: 'page-head' }, h('h1', {}, 'Datasets')),
    section(
      'Produce from documents',
      formArea,
      h('div', { class: 'actions' }, startButton, stopButton, recommendButton),
      recommended,
      h('div', { class: 'inline' }, progress, progressText),
      notice.element,
    ),
    section(
      'Records',
      h('p', { class: 'hint' }, 'The produced records as JSON: edit them, then save them as a dataset.'),
      records,
      h('div', { class: 'inline' }, h('label', {}, 'Name '), saveName, h('label', {}, ' Folder '), saveFolder, saveButton),
      saveNotice.element,
    ),
    section(
      'Preview',
      h('div', { class: 'inline' }, h('label', {}, 'Folder '), previewFolder, previewButton),
      previewNotice.element,
      previewArea,
    ),
  );

  function showRecords(list: unknown): void {
    records.value = JSON.stringify(list ?? [], null, 2);
  }

  async function build(): Promise<void> {
    try {
      record = await requestRecord('/llm_produce_dataset_start');
      form = new Form(recordFields(record, { labels: LABELS, starting: { num_QandA: '30' } }));
      fill(formArea, form.element);
    } catch (error) {
      fill(formArea, h('div', { class: 'notice', data: { kind: 'error' } }, String(error instanceof Error ? error.message : error)));
    }
  }

  async function produce(): Promise<void> {
    const current = form;
    if (!current || !record) return;
    const body = requestBody(current.values(), record);
    saveName.value = String(body.Name ?? '');
    await busy(startButton, async () => {
      current.clearErrors();
      progress.value = 0;
      progressText.textContent = 'Starting…';
      notice.clear();
      try {
        const response = await send('POST', '/llm_produce_dataset_start', { body });
        await readLines(response, (text) => {
          if (!text.trim()) return;
          const line = JSON.parse(text) as ProductionLine;
          if (typeof line.percentage === 'number') {
            progress.value = line.percentage;
            progressText.textContent = `${line.percentage} %`;
          }
          if (line.error) notice.error(line.error);
          if (line.Result) showRecords(line.Result);
          if (line.Result && !line.error) notice.ok(`${line.Result.length} records produced`);
        });
      } catch (error) {
        showRefusal(error, notice, [current]);
      }
    });
  }

  async function stop(): Promise<void> {
    await busy(stopButton, async () => {
      try {
        const answer = await getJson<{ message: unknown[] }>('/llm_produce_dataset_end');
        showRecords(answer.message);
        notice.ok(`Stopped with ${Array.isArray(answer.message) ? answer.message.length : 0} records`);
      } catch (error) {
        notice.error(error instanceof Error ? error.message : String(error));
      }
    });
  }

  async function recommend(): Promise<void> {
    const files = form?.value('UploadFile');
    await busy(recommendButton, async () => {
      try {
        const answer = await postJson<{ models: string[] }>('/recommend_language_and_model', {
          UploadFile: Array.isArray(files) ? files : [],
        });
        fill(
          recommended,
          'Suggested: ',
          ...answer.models.map((model) =>
            h('button', { class: 'chip', onclick: () => form?.set({ Chosen_Model: model }) }, model),
          ),
        );
      } catch (error) {
        notice.error(error instanceof Error ? error.message : String(error));
      }
    });
  }

  async function save(): Promise<void> {
    await busy(saveButton, async () => {
      try {
        const answer = await postJson<{ message: string }>('/save_dataset', {
          Name: saveName.value,
          FileFolder: saveFolder.value,
          ReturnJson: records.value,
        });
        // The service answers 200 either way; only its words tell.
        if (answer.message === 'Saving successfully') saveNotice.ok(answer.message);
        else saveNotice.error(answer.message);
      } catch (error) {
        saveNotice.error(error instanceof Error ? error.message : String(error));
      }
    });
  }

  async function preview(): Promise<void> {
    await busy(previewButton, async () => {
      try {
        const answer = await getJson<{ Result: Preview[] | string }>('/show_dataset', { dataset_loc: previewFolder.value });
        if (typeof answer.Result === 'string') {
          previewNotice.error(`${answer.Result}: the folder cannot be listed, or one of its files is not JSON.`);
          previewArea.replaceChildren();
          return;
        }
        previewNotice.clear();
        fill(
          previewArea,
          answer.Result.length === 0 ? h('p', {}, 'No dataset in this folder.') : null,
          ...answer.Result.map((entry) =>
            h(
              'div',
              { class: 'preview', data: { name: entry.name } },
              h('h3', {}, entry.name),
              h('pre', {}, JSON.stringify(entry.data, null, 2)),
            ),
          ),
        );
      } catch (error) {
        previewNotice.error(error instanceof Error ? error.message : String(error));
      }
    });
  }

  context.whenServiceReturns(() => {
    if (!form) void build();
  });
  void build();
  return { id: 'datasets', title: 'Datasets', element, shown: () => undefined };
}
