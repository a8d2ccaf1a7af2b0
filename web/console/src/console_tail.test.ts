import { expect, it } from 'vitest';

import { ConsoleTail } from './console_tail';

it('shows a console line as a terminal leaves it after carriage returns', () => {
  const tail = new ConsoleTail(2);
  ['one\n', ' 10%|#  | 1/10\r 20%|## | 2/10\n', 'three\r\n'].forEach((line) => tail.push(line));
  expect(tail.text).toBe(' 20%|## | 2/10\nthree\n');
});
