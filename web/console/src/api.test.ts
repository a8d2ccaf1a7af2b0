import { describe, expect, it } from 'vitest';

import { errorText, fileUrl, LineSplitter, validationErrors } from './api';

describe('errorText', () => {
  it.each([
    ['a detail text', { detail: 'A fine-tuning run is already going' }, 'A fine-tuning run is already going'],
    ['a message beside an empty detail', { detail: '', message: 'Conversion failed: no model' }, 'Conversion failed: no model'],
    ['a message alone', { message: "You didn't load model" }, "You didn't load model"],
    ['a JSON string', "You didn't set model!", "You didn't set model!"],
    [
      'a 422 list, field by field',
      { detail: [{ loc: ['body', 'max_length'], msg: 'Input should be a valid integer' }, { loc: ['body'], msg: 'Bad' }] },
      'max_length: Input should be a valid integer; Bad',
    ],
  ])('%s', (_case, body, text) => {
    expect(errorText(body)).toBe(text);
  });

  it('places a 422 entry by the member its location names', () => {
    const body = { detail: [{ loc: ['body', 'multinode_info', 0, 'port'], msg: 'Field required' }] };
    expect(validationErrors(body)).toEqual([{ field: 'multinode_info', message: 'Field required' }]);
  });
});

it('cuts pieces into lines wherever the line feeds fall', () => {
  const splitter = new LineSplitter();
  expect(splitter.push('12.5\n1')).toEqual(['12.5']);
  expect(splitter.push('3.0\r\nFinish')).toEqual(['13.0']);
  expect(splitter.push(' downloading')).toEqual([]);
  expect(splitter.end()).toEqual(['Finish downloading']);
});

it('addresses a file of an absolute folder through the file route, each segment encoded', () => {
  expect(fileUrl('/home/u/my images/', 'cat #1.png')).toBe('/file/home/u/my%20images/cat%20%231.png');
});
