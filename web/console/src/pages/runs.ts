// Runs: past and current fine-tuning runs, newest first, with how each ended, its energy and, for the chosen one,
// its loss curve read from the trainer log in its folder.

import { ApiError, fileUrl, getJson, send } from '../api';
import type { Context, Page } from '../context';
import { fill, formatNumber, h, Notice, section } from '../dom';
import type { RunSummary, RunsPage } from '../messages';
import { LossChart } from '../plots';
import { trainerLogCurve } from '../series';

const PER_PAGE = 20;

export function runsPage(context: Context): Page {
  let page = 1;
  let chosen: string | null = null;
  const notice = new Notice();
  const table = h('div', { class: 'runs-table' });
  const pager = h('div', { class: 'pager' });
  const chart = new LossChart('Loss of the chosen run');
  const details = h('div', { class: 'run-details' }, 'Choose a run to see its loss curve.');
  const curveNotice = new Notice();

  const element = h(
    'section',
    { id: 'runs', class: 'page' },
    h('div', { class: 'page-head' }, h('h1', {}, 'Runs'), h('button', { onclick: () => void load() }, 'Refresh')),
    section('History', notice.element, table, pager),
    section('Loss curve', details, chart.element, curveNotice.element),
  );

  async function load(): Promise<void> {
    try {
      const answer = await getJson<RunsPage>('/runs', { page, per_page: PER_PAGE });
      notice.clear();
      fill(table, answer.runs.length ? runTable(answer.runs) : h('p', {}, 'No run yet.'));
      const pages = Math.max(1, Math.ceil(answer.total / PER_PAGE));
      fill(
        pager,
        h('button', { disabled: page <= 1, onclick: () => turn(-1) }, 'Newer'),
        ` Page ${page} of ${pages} (${answer.total} runs) `,
        h('button', { disabled: page >= pages, onclick: () => turn(1) }, 'Older'),
      );
    } catch (error) {
      notice.error(error instanceof Error ? error.message : String(error));
    }
  }

  function turn(by: number): void {
    page = Math.max(1, page + by);
    void load();
  }

  function runTable(runs: RunSummary[]): HTMLElement {
    const headings = ['Experiment', 'Kind', 'Dataset', 'Started', 'Ended', 'Outcome', 'Steps', 'Final loss', 'Energy'];
    return h(
      'table',
      { class: 'table' },
      h('tr', {}, ...headings.map((title) => h('th', {}, title))),
      ...runs.map((run) =>
        h(
          'tr',
          {
            class: run.run_folder === chosen ? 'run chosen' : 'run',
            data: { folder: run.run_folder, outcome: run.outcome },
            onclick: () => void choose(run),
          },
          h('td', {}, run.experiment_name),
          h('td', {}, run.kind),
          h('td', { title: run.dataset }, run.dataset.split('/').pop() ?? run.dataset),
          h('td', {}, run.started.replace('T', ' ')),
          h('td', {}, run.ended ? run.ended.replace('T', ' ') : '–'),
          h('td', {}, h('span', { class: `outcome outcome-${run.outcome}` }, run.outcome)),
          h('td', {}, run.steps === null ? '–' : String(run.steps)),
          h('td', {}, formatNumber(run.final_loss, 3)),
          h('td', {}, run.energy_wh === null ? '–' : `${formatNumber(run.energy_wh, 2)} Wh`),
        ),
      ),
    );
  }

  async function choose(run: RunSummary): Promise<void> {
    chosen = run.run_folder;
    table.querySelectorAll('tr.run').forEach((row) => {
      row.classList.toggle('chosen', (row as HTMLElement).dataset.folder === chosen);
    });
    fill(details, `${run.experiment_name} (${run.kind}), ${run.outcome}; folder ${run.run_folder}`);
    curveNotice.clear();
    try {
      const response = await send('GET', fileUrl(`${run.run_folder}/output`, 'trainer_log.jsonl'));
      chart.show(trainerLogCurve(await response.text()));
      if (chart.element.dataset.points === '0') curveNotice.info('The trainer log holds no loss yet.');
    } catch (error) {
      chart.clear();
      curveNotice.error(
        error instanceof ApiError && error.status === 404
          ? 'No trainer log for this run: it wrote none, or its folder lies outside the folders the service shows files from.'
          : error instanceof Error
            ? error.message
            : String(error),
      );
    }
  }

  context.whenServiceReturns(() => void load());
  return { id: 'runs', title: 'Runs', element, shown: () => void load() };
}
