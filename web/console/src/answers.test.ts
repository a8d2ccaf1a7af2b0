import { describe, expect, it } from 'vitest';

import { readMediaLine, readTextAnswer } from './answers';

describe('readTextAnswer', () => {
  it.each([
    ['llama.cpp', 'Hi there\n\neval token(s): 2\ntoken/sec: 10.50 action:finish\n', 'Hi there', '2 tokens at 10.50 tokens/s'],
    ['a transformer checkpoint', 'Hi\n\neval rate:            3.25 tokens/s action:finish', 'Hi', '3.25 tokens/s'],
    ['image and text', 'A cat. action:finish', 'A cat.', 'finished'],
    ['still streaming', 'Hi there\n\neval', 'Hi there\n\neval', null],
  ])('%s', (_case, text, answer, summary) => {
    expect(readTextAnswer(text)).toMatchObject({ answer, summary, finished: summary !== null });
  });
});

describe('readMediaLine', () => {
  it.each([
    ['a made image', '{"Result": "<IMG>20250101_120000.png</IMG>", "percentage": 100.0, "status_code": 200}',
      { file: { kind: 'image', name: '20250101_120000.png' }, percentage: '100%' }],
    ['video progress', '{"Result": null, "percentage": "42%", "status_code": 200}', { percentage: '42%' }],
    ['no model', '{"Result": null, "error": "You didn\'t set model!", "percentage": 0.0, "status_code": 500}',
      { error: "You didn't set model!", percentage: '0%' }],
    ['not JSON', 'oops', null],
  ])('%s', (_case, line, event) => {
    expect(readMediaLine(line)).toEqual(event);
  });
});
