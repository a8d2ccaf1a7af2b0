import { describe, expect, it } from 'vitest';

import { LossCurve, RateMeter, RollingSeries, trainerLogCurve } from './series';

describe('RollingSeries', () => {
  it('keeps the readings of the last window only, all series alike', () => {
    const series = new RollingSeries(2, 60);
    series.push(0, [1, 2]);
    series.push(30, [3]);
    series.push(70, [5, 6]);
    expect(series.times).toEqual([30, 70]);
    expect(series.values).toEqual([[3, 5], [null, 6]]);
  });
});

it('gives a counter’s rate, and none after it went back', () => {
  const meter = new RateMeter();
  expect([meter.rate(0, 100), meter.rate(2, 110), meter.rate(4, 5), meter.rate(6, 9)]).toEqual([null, 5, null, 2]);
});

describe('loss curves', () => {
  it('from the training-loss flow: skips the empty record and repeats, starts again when a new run begins', () => {
    const curve = new LossCurve();
    const added = [[0, 0], [1, 2.0], [1, 2.0], [2, 1.9], [1, 2.1]].map(([step, loss]) => curve.add(step!, loss!));
    expect(added).toEqual([false, true, false, true, true]);
    expect([curve.steps, curve.losses]).toEqual([[1], [2.1]]);
  });

  it('from a trainer log: NaN losses and a half-written last line left out, a resumed stretch replacing', () => {
    const log = [
      '{"current_steps": 1, "loss": 2.0}',
      '{"current_steps": 2, "loss": NaN}',
      '{"current_steps": 3, "loss": 1.8}',
      '{"current_steps": 2, "loss": 1.95}',
      '{"current_steps": 3, "loss": 1.85}',
      '{"current_steps": 4, "lo',
    ].join('\n');
    const curve = trainerLogCurve(log);
    expect([curve.steps, curve.losses]).toEqual([[1, 2, 3], [2.0, 1.95, 1.85]]);
  });
});
