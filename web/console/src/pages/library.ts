// The model library: the catalogue with what is on disk, downloads from the model hub with their progress (one at
// a time, as the service runs them), stop, delete, and the folder downloads go to.

import { getJson, postJson, readLines, send } from '../api';
import type { Context } from '../context';
import { busy, fill, h, Notice, section } from '../dom';

interface CatalogueEntry {
  size: string;
  type: string;
  model_name: string;
  status: 'None' | 'Full' | 'Missing';
}

const PERCENTAGE = /^\d+(\.\d+)?$/;

export function libraryPanel(context: Context): { element: HTMLElement } {
  let entries: CatalogueEntry[] = [];
  let downloading: string | null = null;
  const notice = new Notice();
  const folder = h('input', { type: 'text', name: 'download_folder' });
  const token = h('input', { type: 'password', name: 'HF_access_token', placeholder: 'hf_…', autocomplete: 'off' });
  const typeFilter = h('select', { onchange: () => draw() }, h('option', { value: '' }, 'all kinds'));
  const list = h('div', { class: 'library-list' }, 'Reading the catalogue…');
  const progress = h('progress', { max: 100, value: 0 });
  const progressText = h('span', { class: 'hint' });
  const stopButton = h('button', { class: 'danger', onclick: () => void stopDownload() }, 'Stop the download');
  const downloadRow = h('div', { class: 'inline download-progress', hidden: true }, progress, progressText, stopButton);
  const saveFolder = h('button', { onclick: () => void chooseFolder() }, 'Use this folder');

  const element = section(
    'Model library',
    h('div', { class: 'inline' }, h('label', {}, 'Download folder '), folder, saveFolder),
    h('div', { class: 'inline' }, h('label', {}, 'Model hub access token '), token, typeFilter),
    downloadRow,
    notice.element,
    list,
  );

  async function refresh(): Promise<void> {
    try {
      const [path, catalogue] = await Promise.all([
        getJson<{ message: string }>('/get_default_path'),
        getJson<{ message: CatalogueEntry[] }>('/get_model_list'),
      ]);
      if (document.activeElement !== folder) folder.value = path.message;
      entries = catalogue.message;
      const kinds = [...new Set(entries.map((entry) => entry.type))];
      if (typeFilter.options.length === 1) {
        kinds.forEach((kind) => typeFilter.append(h('option', { value: kind }, kind)));
      }
      draw();
    } catch (error) {
      notice.error(error instanceof Error ? error.message : String(error));
    }
  }

  function draw(): void {
    const shown = entries.filter((entry) => !typeFilter.value || entry.type === typeFilter.value);
    fill(
      list,
      h(
        'table',
        { class: 'table' },
        h('tr', {}, ...['Model', 'Kind', 'Size', 'On disk', ''].map((title) => h('th', {}, title))),
        ...shown.map((entry) =>
          h(
            'tr',
            { class: 'library-entry', data: { model: entry.model_name } },
            h('td', {}, entry.model_name),
            h('td', {}, entry.type),
            h('td', {}, entry.size),
            h('td', {}, h('span', { class: `status status-${entry.status}` }, entry.status)),
            h(
              'td',
              { class: 'row-actions' },
              entry.status === 'Full'
                ? null
                : h('button', { disabled: downloading !== null, onclick: () => void download(entry.model_name) }, 'Download'),
              entry.status === 'None' ? null : h('button', { onclick: () => void remove(entry.model_name) }, 'Delete'),
            ),
          ),
        ),
      ),
    );
  }

  async function download(model: string): Promise<void> {
    downloading = model;
    draw();
    downloadRow.hidden = false;
    progress.value = 0;
    progressText.textContent = `${model}: starting…`;
    notice.clear();
    try {
      const response = await send('POST', '/download', { body: { HF_access_token: token.value, choose_model: model } });
      await readLines(response, (line) => {
        if (PERCENTAGE.test(line)) {
          progress.value = Number(line);
          progressText.textContent = `${model}: ${line} %`;
        } else if (line.startsWith('Error')) {
          notice.error(line);
        } else if (line === 'Finish downloading') {
          progressText.textContent = `${model}: finished`;
        } else if (line) {
          notice.info(line);
        }
      });
    } catch (error) {
      notice.error(error instanceof Error ? error.message : String(error));
    } finally {
      downloading = null;
      downloadRow.hidden = true;
      await refresh();
    }
  }

  async function stopDownload(): Promise<void> {
    await busy(stopButton, async () => {
      try {
        notice.ok((await getJson<{ message: string }>('/download_end')).message);
      } catch (error) {
        notice.error(error instanceof Error ? error.message : String(error));
      }
    });
  }

  async function remove(model: string): Promise<void> {
    if (!window.confirm(`Delete the downloaded folder of ${model}?`)) return;
    try {
      notice.ok((await postJson<{ message: string }>('/delete', { model_name_str: model })).message);
    } catch (error) {
      notice.error(error instanceof Error ? error.message : String(error));
    }
    await refresh();
  }

  async function chooseFolder(): Promise<void> {
    await busy(saveFolder, async () => {
      try {
        const answer = await postJson<{ message: string }>('/save_default_path', { new_save_path: folder.value });
        // The service answers the path itself when it took it, and a sentence when it did not.
        if (answer.message === folder.value) notice.ok(`Downloads go to ${answer.message}`);
        else notice.error(answer.message);
      } catch (error) {
        notice.error(error instanceof Error ? error.message : String(error));
      }
      await refresh();
    });
  }

  context.whenServiceReturns(() => void refresh());
  void refresh();
  return { element };
}
