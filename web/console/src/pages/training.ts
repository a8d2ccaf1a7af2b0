// Training: the start form drawn from the option catalogue, the run's progress with a stop button, resuming from a
// checkpoint, the schedule, the live console tail and the loss curve.

import { getJson, postJson } from '../api';
import { ConsoleTail } from '../console_tail';
import type { Context, Page } from '../context';
import { busy, fill, formatNumber, h, Notice, section } from '../dom';
import { catalogueFields, requestBody } from '../fields';
import { Form, showRefusal } from '../form';
import type { DashboardMessage, OptionRecord, Progress } from '../messages';
import { LossChart } from '../plots';
import { requestRecord } from '../schemas';
import { schedulePanel } from './schedule';
import { FIXED, KINDS, LABELS, STARTING, type Kind } from './training_kinds';

const CONSOLE_LINES = 1000;

export function trainingPage(context: Context): Page {
  let kind: Kind = 'LLM';
  let form: Form | null = null;
  const running: Record<Kind, boolean> = { LLM: false, LMM: false };

  const kindChoice = h(
    'select',
    { id: 'training-kind', onchange: () => switchKind(kindChoice.value as Kind) },
    ...(Object.keys(KINDS) as Kind[]).map((k) => h('option', { value: k }, KINDS[k].label)),
  );

  // Progress and stop.
  const state = h('div', { class: 'run-state', data: { running: 'false' } }, 'No training is running');
  const bar = h('progress', { class: 'run-progress', max: 100, value: 0 });
  const stopButton = h('button', { class: 'danger', id: 'training-stop', onclick: () => void stop() }, 'Stop');
  const stopNotice = new Notice();

  // The start form.
  const formArea = h('div', { class: 'form-area' }, 'Loading the options…');
  const startButton = h('button', { class: 'primary', id: 'training-start', onclick: () => void startRun() }, 'Start');
  const startNotice = new Notice();

  // Resume.
  const resumeNotice = new Notice();
  const resumeButton = h('button', { id: 'training-resume', onclick: () => void resume() }, 'Load the settings of its run');

  // Console and loss.
  const tail = new ConsoleTail(CONSOLE_LINES);
  const consoleView = h('pre', { class: 'console', data: { lines: '0' } });
  const loss = new LossChart('Training loss');
  let drawPending = false;

  const schedule = schedulePanel({ kind: () => kind, startForm: () => form });

  const element = h(
    'section',
    { id: 'training', class: 'page' },
    h('div', { class: 'page-head' }, h('h1', {}, 'Training'), h('label', {}, 'Kind ', kindChoice)),
    section('Current run', state, bar, h('div', { class: 'actions' }, stopButton), stopNotice.element),
    h(
      'div',
      { class: 'two-columns' },
      section('Console', consoleView),
      section('Loss', loss.element),
    ),
    section('Start a run', formArea, h('div', { class: 'actions' }, startButton), startNotice.element),
    section(
      'Resume from a checkpoint',
      h(
        'p',
        { class: 'hint' },
        'Put a checkpoint folder (…/output/checkpoint-500 in a run’s folder) in “Checkpoint Folder” above, then ' +
          'read the settings of the run that owns it into the form; Start then resumes that run.',
      ),
      h('div', { class: 'actions' }, resumeButton),
      resumeNotice.element,
    ),
    schedule.element,
  );

  async function loadForm(): Promise<void> {
    const wanted = kind;
    const routes = KINDS[wanted];
    try {
      const [catalogue, record] = await Promise.all([
        getJson<Record<string, OptionRecord> | null>('/finetune_options', { task: wanted }),
        requestRecord(routes.start),
      ]);
      if (wanted !== kind) return; // switched again meanwhile
      if (!catalogue) throw new Error(`The service offers no ${wanted} options`);
      const specs = catalogueFields(catalogue, record, { labels: LABELS, starting: STARTING }, Object.keys(FIXED));
      // The run's name first, then the catalogue's order.
      form = new Form([...specs.filter((s) => s.name === 'experiment_name'), ...specs.filter((s) => s.name !== 'experiment_name')]);
      fill(formArea, form.element);
      startNotice.clear();
    } catch (error) {
      form = null;
      fill(
        formArea,
        h('div', { class: 'notice', data: { kind: 'error' } }, error instanceof Error ? error.message : String(error)),
        h('button', { onclick: () => void loadForm() }, 'Try again'),
      );
    }
  }

  function switchKind(next: Kind): void {
    kind = next;
    form = null;
    fill(formArea, 'Loading the options…');
    void loadForm();
    schedule.refresh();
  }

  async function startRun(): Promise<void> {
    if (!form) return;
    const current = form;
    await busy(startButton, async () => {
      current.clearErrors();
      startNotice.info('Starting…');
      try {
        const record = await requestRecord(KINDS[kind].start);
        const answer = await postJson<{ message?: string }>(KINDS[kind].start, requestBody(current.values(), record, FIXED));
        startNotice.ok(answer.message ?? 'Started');
        tail.clear();
        redrawConsole();
        loss.clear();
        running[kind] = true;
        showState(null);
      } catch (error) {
        showRefusal(error, startNotice, [current]);
      }
    });
  }

  async function refreshStatus(): Promise<void> {
    for (const k of Object.keys(KINDS) as Kind[]) {
      try {
        running[k] = (await getJson<{ is_training_running: boolean }>(KINDS[k].status)).is_training_running;
      } catch {
        // The dashboard flow tells again within seconds.
      }
    }
    showState(null);
  }

  async function stop(): Promise<void> {
    await busy(stopButton, async () => {
      const kinds = (Object.keys(KINDS) as Kind[]).filter((k) => running[k]);
      try {
        const answers: string[] = [];
        for (const k of kinds.length ? kinds : [kind]) {
          const answer = await getJson<{ message?: string }>(KINDS[k].end);
          answers.push(answer.message ?? 'Stopped');
        }
        stopNotice.ok(answers.join('; '));
      } catch (error) {
        stopNotice.error(error instanceof Error ? error.message : String(error));
      }
      await refreshStatus();
    });
  }

  async function resume(): Promise<void> {
    if (!form) return;
    const current = form;
    const path = String(current.value('resume_from_checkpoint') ?? '').trim();
    await busy(resumeButton, async () => {
      try {
        const parameters = await getJson<Record<string, unknown>>(KINDS[kind].resume, { checkpoint_path: path });
        current.set({ ...parameters, resume_from_checkpoint: path, is_resume: true });
        resumeNotice.ok('The run’s settings are in the form, set to resume from this checkpoint: press Start.');
      } catch (error) {
        resumeNotice.error(error instanceof Error ? error.message : String(error));
      }
    });
  }

  let lastProgress: Progress | null = null;
  function showState(progress: Progress | null): void {
    if (progress) lastProgress = progress;
    const isRunning = running.LLM || running.LMM;
    state.dataset.running = String(isRunning);
    const p = lastProgress;
    if (isRunning) {
      const what = p?.experiment_name ? `${p.experiment_name}${p.dataset ? ` on ${p.dataset}` : ''}` : 'A run';
      state.textContent = p
        ? `${what}: ${formatNumber(p.percentage)} %, ${p.remaining_time} left, ${formatNumber(p.tokens, 0)} tokens/s`
        : `${what} is starting`;
      bar.value = p?.percentage ?? 0;
    } else {
      state.textContent = 'No training is running';
    }
  }

  function redrawConsole(): void {
    drawPending = false;
    const atBottom = consoleView.scrollTop + consoleView.clientHeight >= consoleView.scrollHeight - 4;
    consoleView.textContent = tail.text;
    consoleView.dataset.lines = String(tail.lines.length);
    if (atBottom) consoleView.scrollTop = consoleView.scrollHeight;
  }

  context.live.on('TRAININGLOG', (message) => {
    tail.push(message.training_log ?? '');
    if (!drawPending) {
      drawPending = true;
      window.setTimeout(redrawConsole, 100); // many lines a second come as one redraw
    }
  });
  context.live.on('TRAININGLOSS', (message) => loss.add(message.current_steps, message.loss));
  context.live.on('DASHBOARD', (message: DashboardMessage) => {
    const wasRunning = running.LLM || running.LMM;
    if (message.is_training_running !== wasRunning) {
      void refreshStatus(); // which kind runs: only the status routes tell
    }
    showState(message.percentage_and_time);
  });
  context.whenServiceReturns(() => {
    if (!form) void loadForm();
    void refreshStatus();
  });

  void loadForm();
  return {
    id: 'training',
    title: 'Training',
    element,
    shown: () => {
      void refreshStatus();
      schedule.refresh();
    },
  };
}
