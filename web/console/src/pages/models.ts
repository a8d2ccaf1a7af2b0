// Models: load a model of any kind and ask it, with the answer streaming in (text, or the image or video it made);
// the model library and format conversion below.

import { ApiError, answerBody, fileUrl, getJson, postJson, readLines, readPieces, send } from '../api';
import { readMediaLine, readTextAnswer } from '../answers';
import type { Context, Page } from '../context';
import { busy, fill, h, Notice, section } from '../dom';
import { recordFields, requestBody, type JsonSchema } from '../fields';
import { Form, showRefusal } from '../form';
import { requestRecord } from '../schemas';
import { conversionPanel } from './conversion';
import { libraryPanel } from './library';

const LOAD_LABELS: Record<string, string> = {
  inference_type: 'Kind',
  text_to_text_type: 'Text backend',
  Finetune_type: 'Fine-tuning of the checkpoint',
  Chosen_Model: 'Model (file or folder)',
  Chosen_Adapter: 'Adapter folder (LoRA)',
  gpu_offload: 'Layers on the GPU (-1: all)',
  top_p: 'Top p',
  temperature: 'Temperature',
  maximum_tokens: 'Most tokens',
  prompt: 'System prompt',
  n_threads: 'CPU threads (empty: default)',
  save_path: 'Folder for generated files',
};

const PROMPT_LABELS: Record<string, string> = {
  width: 'Width',
  height: 'Height',
  video_runtime: 'Video length (s)',
  fps: 'Frames per second',
  image_path: 'Image to ask about',
};

const MEDIA = new Set(['text-to-image', 'text-to-video']);

// Which load settings and prompt fields mean something for the chosen kind and text backend.
function loadFieldShown(name: string, kind: string, backend: string): boolean {
  switch (name) {
    case 'text_to_text_type':
      return kind === 'text-to-text';
    case 'Finetune_type':
    case 'Chosen_Adapter':
      return kind === 'text-to-text' && backend === 'transformers';
    case 'gpu_offload':
    case 'n_threads':
      return kind === 'text-to-text' && backend === 'llamacpp';
    case 'save_path':
      return MEDIA.has(kind);
    default:
      return true;
  }
}

function promptFieldShown(name: string, kind: string): boolean {
  if (name === 'image_path') return kind === 'image-text-to-text';
  if (name === 'width' || name === 'height') return MEDIA.has(kind);
  return kind === 'text-to-video';
}

export function modelsPage(context: Context): Page {
  let loadForm: Form | null = null;
  let promptForm: Form | null = null;
  let loadRecord: JsonSchema | null = null;
  let promptRecord: JsonSchema | null = null;
  let jobId: string | null = null;

  const loadArea = h('div', {}, 'Loading the load settings…');
  const loadNotice = new Notice();
  const loadButton = h('button', { class: 'primary', id: 'model-load', onclick: () => void load() }, 'Load');
  const unloadButton = h('button', { id: 'model-unload', onclick: () => void unload() }, 'Unload');
  const suggestButton = h('button', { onclick: () => void suggest() }, 'Suggest the backend');

  const input = h('textarea', { id: 'prompt-input', rows: 3, placeholder: 'Ask the loaded model…' });
  const promptArea = h('div', {});
  const sendButton = h('button', { class: 'primary', id: 'prompt-send', onclick: () => void ask() }, 'Send');
  const stopButton = h('button', { class: 'danger', id: 'prompt-stop', disabled: true, onclick: () => void stop() }, 'Stop');
  const job = h('span', { id: 'prompt-job', class: 'hint' });
  const answer = h('div', { id: 'prompt-answer', class: 'answer', data: { state: 'idle' } });
  const summary = h('div', { id: 'prompt-summary', class: 'hint' });
  const media = h('div', { id: 'prompt-media', class: 'media' });
  const promptNotice = new Notice();

  const element = h(
    'section',
    { id: 'models', class: 'page' },
    h('div', { class: 'page-head' }, h('h1', {}, 'Models')),
    section(
      'Load a model',
      loadArea,
      h('div', { class: 'actions' }, loadButton, unloadButton, suggestButton),
      loadNotice.element,
    ),
    section(
      'Prompt',
      input,
      promptArea,
      h('div', { class: 'actions' }, sendButton, stopButton, job),
      promptNotice.element,
      answer,
      summary,
      media,
    ),
    libraryPanel(context).element,
    conversionPanel(context).element,
  );

  function kindAndBackend(): { kind: string; backend: string } {
    return {
      kind: String(loadForm?.value('inference_type') ?? 'text-to-text'),
      backend: String(loadForm?.value('text_to_text_type') ?? ''),
    };
  }

  function arrange(): void {
    const { kind, backend } = kindAndBackend();
    for (const name of Object.keys(loadRecord?.properties ?? {})) {
      loadForm?.show(name, loadFieldShown(name, kind, backend));
    }
    for (const name of Object.keys(promptRecord?.properties ?? {})) {
      promptForm?.show(name, name !== 'Input' && promptFieldShown(name, kind));
    }
  }

  async function build(): Promise<void> {
    try {
      [loadRecord, promptRecord] = await Promise.all([requestRecord('/load'), requestRecord('/inference')]);
      loadForm = new Form(recordFields(loadRecord, { labels: LOAD_LABELS }));
      promptForm = new Form(recordFields(promptRecord, { labels: PROMPT_LABELS }, ['Input']));
      loadForm.onChange('inference_type', arrange);
      loadForm.onChange('text_to_text_type', arrange);
      fill(loadArea, loadForm.element);
      fill(promptArea, promptForm.element);
      arrange();
    } catch (error) {
      fill(loadArea, h('div', { class: 'notice', data: { kind: 'error' } }, String(error instanceof Error ? error.message : error)));
    }
  }

  async function load(): Promise<void> {
    const form = loadForm;
    if (!form || !loadRecord) return;
    const record = loadRecord;
    await busy(loadButton, async () => {
      form.clearErrors();
      loadNotice.info('Loading…');
      try {
        const result = await postJson<{ message?: string }>('/load', requestBody(form.values(), record));
        loadNotice.ok(result.message ?? 'Loaded');
      } catch (error) {
        showRefusal(error, loadNotice, [form]);
      }
    });
  }

  async function unload(): Promise<void> {
    await busy(unloadButton, async () => {
      try {
        loadNotice.ok((await getJson<{ message?: string }>('/unload')).message ?? 'Unloaded');
      } catch (error) {
        loadNotice.error(error instanceof Error ? error.message : String(error));
      }
    });
  }

  async function suggest(): Promise<void> {
    const model = String(loadForm?.value('Chosen_Model') ?? '');
    try {
      const tool = await getJson<Record<string, unknown>>('/get_recommand_tool', { Chosen_Model: model });
      loadForm?.set(Object.fromEntries(Object.entries(tool).filter(([, value]) => value !== null)));
      arrange();
      loadNotice.ok(`Suggested: ${tool.text_to_text_type}`);
    } catch (error) {
      loadNotice.error(error instanceof Error ? error.message : String(error));
    }
  }

  async function ask(): Promise<void> {
    const form = promptForm;
    if (!form || !promptRecord) return;
    const { kind } = kindAndBackend();
    const saveFolder = String(loadForm?.value('save_path') ?? '');
    const body = requestBody({ ...form.values(), Input: input.value }, promptRecord);
    jobId = null;
    job.textContent = '';
    summary.textContent = '';
    answer.textContent = '';
    answer.dataset.state = 'streaming';
    media.replaceChildren();
    promptNotice.clear();
    form.clearErrors();
    sendButton.disabled = true;
    stopButton.disabled = false;
    try {
      const response = await send('POST', '/inference', { body });
      if ((response.headers.get('content-type') ?? '').startsWith('application/json')) {
        // Not a stream: the service says why (nothing loaded, no model set).
        throw new ApiError('POST /inference', response.status, await answerBody(response));
      }
      jobId = response.headers.get('x-job-id');
      if (jobId) job.textContent = `Job ${jobId}`;
      if (MEDIA.has(kind)) {
        await readLines(response, (line) => showMedia(line, saveFolder));
      } else {
        let text = '';
        await readPieces(response, (piece) => {
          text += piece;
          const read = readTextAnswer(text);
          answer.textContent = read.answer;
          if (read.summary) summary.textContent = read.summary;
        });
      }
      answer.dataset.state = 'done';
    } catch (error) {
      answer.dataset.state = 'failed';
      showRefusal(error, promptNotice, [form]);
    } finally {
      sendButton.disabled = false;
      stopButton.disabled = true;
    }
  }

  function showMedia(line: string, folder: string): void {
    const event = readMediaLine(line);
    if (!event) return;
    if (event.percentage) summary.textContent = `Progress ${event.percentage}`;
    if (event.error) promptNotice.error(event.error);
    if (event.file) {
      const url = fileUrl(folder, event.file.name);
      media.replaceChildren(
        event.file.kind === 'image'
          ? h('img', { src: url, alt: event.file.name })
          : h('video', { src: url, controls: true }),
        h('div', { class: 'hint' }, event.file.name),
      );
    }
  }

  // The stream then ends by itself, with the footer counting what came.
  async function stop(): Promise<void> {
    try {
      const id = jobId === null ? null : Number(jobId);
      const result = await postJson<{ message?: string }>('/stop_inference', { job_id: id });
      promptNotice.ok(result.message ?? 'Stopped');
    } catch (error) {
      promptNotice.error(error instanceof Error ? error.message : String(error));
    }
  }

  context.whenServiceReturns(() => {
    if (!loadForm) void build();
  });
  void build();
  return { id: 'models', title: 'Models', element, shown: () => undefined };
}
