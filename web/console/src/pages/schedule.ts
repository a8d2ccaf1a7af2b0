// The fine-tuning schedule: the booked window as the service keeps it, and booking the start form's settings for a
// one-time or daily window.

import { getJson, postJson } from '../api';
import { busy, fill, h, Notice, section } from '../dom';
import { recordFields, requestBody, type JsonSchema, type RawValue } from '../fields';
import { Form, showRefusal } from '../form';
import { requestRecord } from '../schemas';
import { FIXED, KINDS, type Kind } from './training_kinds';

const WINDOW_MEMBERS = [
  'is_schedule',
  'schedule_is_repeat',
  'schedule_start_time',
  'schedule_end_time',
  'schedule_repeat_start_time',
  'schedule_repeat_end_time',
];

const LABELS: Record<string, string> = {
  is_schedule: 'Schedule active',
  schedule_is_repeat: 'Every day',
  schedule_start_time: 'Start (once)',
  schedule_end_time: 'End (once)',
  schedule_repeat_start_time: 'Start (daily)',
  schedule_repeat_end_time: 'End (daily)',
};

function pad(n: number): string {
  return String(n).padStart(2, '0');
}

// Local time as the schedule reads it: "%Y-%m-%d %H:%M:%S".
export function scheduleTime(date: Date): string {
  return (
    `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ` +
    `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
  );
}

function starting(): Record<string, RawValue> {
  const hour = 3600 * 1000;
  const start = new Date(Math.ceil(Date.now() / hour) * hour);
  return {
    is_schedule: true,
    schedule_start_time: scheduleTime(start),
    schedule_end_time: scheduleTime(new Date(start.getTime() + 8 * hour)),
    schedule_repeat_start_time: '22:00:00',
    schedule_repeat_end_time: '06:00:00',
  };
}

function describe(record: Record<string, unknown> | undefined): string {
  if (!record) return 'No schedule is booked.';
  const window = record.schedule_is_repeat
    ? `every day ${record.schedule_repeat_start_time} to ${record.schedule_repeat_end_time}`
    : `${record.schedule_start_time} to ${record.schedule_end_time}`;
  const resume = record.is_resume && record.resume_from_checkpoint ? `, resuming from ${record.resume_from_checkpoint}` : '';
  return (
    `${record.is_schedule ? 'Active' : 'Inactive'}: “${record.experiment_name}”, ${window}; ` +
    `${record.percentage ?? 0} % done when last stopped${resume}.`
  );
}

export function schedulePanel(source: { kind: () => Kind; startForm: () => Form | null }): {
  element: HTMLElement;
  refresh: () => void;
} {
  const booked = h('p', { class: 'schedule-booked' }, 'Reading the schedule…');
  const windowArea = h('div', {});
  const notice = new Notice();
  const bookButton = h('button', { onclick: () => void book() }, 'Book with the settings above');
  let windowForm: Form | null = null;
  let record: JsonSchema | null = null;

  async function refresh(): Promise<void> {
    const routes = KINDS[source.kind()];
    try {
      const file = await getJson<{ finetune_schedule?: Record<string, unknown>[] }>(routes.scheduleRead);
      booked.textContent = describe(file?.finetune_schedule?.[0]);
    } catch (error) {
      booked.textContent = error instanceof Error ? error.message : String(error);
    }
    try {
      record = await requestRecord(routes.schedule);
      if (!windowForm) {
        const members = Object.fromEntries(
          Object.entries(record.properties ?? {}).filter(([name]) => WINDOW_MEMBERS.includes(name)),
        );
        windowForm = new Form(recordFields({ properties: members }, { labels: LABELS, starting: starting() }));
        fill(windowArea, windowForm.element);
      }
    } catch (error) {
      notice.error(error instanceof Error ? error.message : String(error));
    }
  }

  async function book(): Promise<void> {
    const startForm = source.startForm();
    if (!startForm || !windowForm || !record) return;
    const forms = [startForm, windowForm];
    const schedule = record;
    await busy(bookButton, async () => {
      forms.forEach((form) => form.clearErrors());
      try {
        const values = { ...startForm.values(), ...windowForm!.values() };
        const answer = await postJson<{ message?: string }>(
          KINDS[source.kind()].schedule,
          requestBody(values, schedule, FIXED),
        );
        notice.ok(answer.message ?? 'Booked');
        await refresh();
      } catch (error) {
        showRefusal(error, notice, forms);
      }
    });
  }

  const element = section(
    'Schedule',
    booked,
    windowArea,
    h('div', { class: 'actions' }, bookButton),
    notice.element,
  );
  return { element, refresh: () => void refresh() };
}
