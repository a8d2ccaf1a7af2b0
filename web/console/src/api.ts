// The console's HTTP client: JSON in and out, streamed answers, and one error type that says which route failed
// and why in the words of the service.

export type Query = Record<string, string | number | boolean | null | undefined>;

export interface FieldError {
  field: string; // the body or query member the message is about; '' when it concerns the whole body
  message: string;
}

export class ApiError extends Error {
  constructor(
    readonly route: string,
    readonly status: number, // 0 when the service did not answer at all
    readonly body: unknown,
  ) {
    super(status === 0 ? `${route}: the service does not answer` : `${route} failed (${status}): ${errorText(body)}`);
  }

  // The offending fields of a 422 answer.
  get fieldErrors(): FieldError[] {
    return this.status === 422 ? validationErrors(this.body) : [];
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// The human part of an error answer, in each of the service's answer shapes: {"detail": text},
// {"detail": [422 entries]}, {"detail": "", "message": text}, {"message": text}, or a bare JSON string.
export function errorText(body: unknown): string {
  if (typeof body === 'string') return body;
  if (isObject(body)) {
    if (Array.isArray(body.detail)) {
      return validationErrors(body)
        .map((e) => (e.field ? `${e.field}: ${e.message}` : e.message))
        .join('; ');
    }
    if (typeof body.detail === 'string' && body.detail !== '') return body.detail;
    if (typeof body.message === 'string') return body.message;
  }
  return JSON.stringify(body);
}

// FastAPI's 422 detail: {"detail": [{"type", "loc": ["body", field, ...], "msg", "input"}]}.
export function validationErrors(body: unknown): FieldError[] {
  if (!isObject(body) || !Array.isArray(body.detail)) return [];
  return body.detail.filter(isObject).map((entry) => {
    const loc = Array.isArray(entry.loc) ? entry.loc : [];
    return { field: loc.length > 1 ? String(loc[1]) : '', message: String(entry.msg ?? '') };
  });
}

export function withQuery(path: string, query?: Query): string {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value !== undefined && value !== null) params.set(key, String(value));
  }
  const text = params.toString();
  return text ? `${path}?${text}` : path;
}

async function readBody(response: Response): Promise<unknown> {
  const text = await response.text();
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Sends one request; answers the response when its status is 2xx, else throws an ApiError with the answer's body.
export async function send(
  method: 'GET' | 'POST',
  path: string,
  options: { query?: Query; body?: unknown } = {},
): Promise<Response> {
  const url = withQuery(path, options.query);
  const route = `${method} ${path}`;
  let response: Response;
  try {
    response = await fetch(url, {
      method,
      headers: options.body === undefined ? {} : { 'content-type': 'application/json' },
      body: options.body === undefined ? null : JSON.stringify(options.body),
      cache: 'no-store',
    });
  } catch {
    throw new ApiError(route, 0, null);
  }
  if (!response.ok) throw new ApiError(route, response.status, await readBody(response));
  return response;
}

export async function getJson<T>(path: string, query?: Query): Promise<T> {
  const response = await send('GET', path, query ? { query } : {});
  return (await readBody(response)) as T;
}

export async function postJson<T>(path: string, body: unknown): Promise<T> {
  const response = await send('POST', path, { body });
  return (await readBody(response)) as T;
}

export async function answerBody(response: Response): Promise<unknown> {
  return readBody(response);
}

// Hands each decoded piece of a streamed answer to `onPiece` as it arrives; resolves when the stream ends.
export async function readPieces(response: Response, onPiece: (text: string) => void): Promise<void> {
  if (!response.body) return;
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    const text = decoder.decode(value, { stream: true });
    if (text) onPiece(text);
  }
  const rest = decoder.decode();
  if (rest) onPiece(rest);
}

// Cuts a stream of pieces into whole lines (without their line feeds); the last line may come without one.
export class LineSplitter {
  private pending = '';

  push(piece: string): string[] {
    this.pending += piece;
    const lines = this.pending.split('\n');
    this.pending = lines.pop() ?? '';
    return lines.map((line) => line.replace(/\r$/, ''));
  }

  end(): string[] {
    const rest = this.pending;
    this.pending = '';
    return rest ? [rest] : [];
  }
}

export async function readLines(response: Response, onLine: (line: string) => void): Promise<void> {
  const splitter = new LineSplitter();
  await readPieces(response, (piece) => splitter.push(piece).forEach(onLine));
  splitter.end().forEach(onLine);
}

// A file the service serves through its file routes: /file/<absolute folder without its first slash>/<name>.
export function fileUrl(folder: string, name: string): string {
  const segments = folder.split('/').filter((segment) => segment !== '');
  return ['/file', ...segments, name].map((segment, i) => (i === 0 ? segment : encodeURIComponent(segment))).join('/');
}
