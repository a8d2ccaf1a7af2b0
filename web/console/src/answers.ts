// Reading the streamed answers of /inference: the text backends end with a footer of counts and "action:finish";
// the image and video backends send one JSON line per event, the last naming the file made.

export interface TextAnswer {
  answer: string; // the generated text, footer removed
  summary: string | null; // "24 tokens at 1116.47 tokens/s", once the footer has come
  finished: boolean;
}

const LLAMA_FOOTER = /\n\neval token\(s\): (\d+)\ntoken\/sec: ([\d.]+) action:finish\n$/;
const TRANSFORMERS_FOOTER = /\n\neval rate:\s*([\d.]+) tokens\/s action:finish$/;
const FINISH = / ?action:finish\s*$/;

export function readTextAnswer(text: string): TextAnswer {
  const llama = LLAMA_FOOTER.exec(text);
  if (llama) {
    return { answer: text.slice(0, llama.index), summary: `${llama[1]} tokens at ${llama[2]} tokens/s`, finished: true };
  }
  const transformers = TRANSFORMERS_FOOTER.exec(text);
  if (transformers) {
    return { answer: text.slice(0, transformers.index), summary: `${transformers[1]} tokens/s`, finished: true };
  }
  const finish = FINISH.exec(text);
  if (finish) return { answer: text.slice(0, finish.index), summary: 'finished', finished: true };
  return { answer: text, summary: null, finished: false };
}

export interface MediaEvent {
  file?: { kind: 'image' | 'video'; name: string };
  percentage?: string;
  error?: string;
}

// One JSON line of the image or video backends: {"Result", "percentage", "status_code", "error"}.
export function readMediaLine(line: string): MediaEvent | null {
  let record: { Result?: unknown; percentage?: unknown; error?: unknown };
  try {
    record = JSON.parse(line) as typeof record;
  } catch {
    return null;
  }
  const event: MediaEvent = {};
  if (record.percentage !== null && record.percentage !== undefined) {
    event.percentage = typeof record.percentage === 'number' ? `${record.percentage}%` : String(record.percentage);
  }
  if (typeof record.error === 'string') event.error = record.error;
  if (typeof record.Result === 'string') {
    const tag = /^<(IMG|VIDEO)>(.*)<\/\1>$/s.exec(record.Result.trim());
    if (tag && tag[2]) event.file = { kind: tag[1] === 'IMG' ? 'image' : 'video', name: tag[2] };
  }
  return event;
}
