// The numbers behind the plots, kept apart from drawing so they can be tested: rolling windows of readings, rates
// of growing counters, and loss curves.

export type Value = number | null;

// Readings of several series at shared times, over the last `windowSeconds`.
export class RollingSeries {
  readonly times: number[] = [];
  readonly values: Value[][];

  constructor(
    count: number,
    readonly windowSeconds: number,
  ) {
    this.values = Array.from({ length: count }, () => []);
  }

  push(time: number, readings: readonly Value[]): void {
    this.times.push(time);
    this.values.forEach((series, i) => series.push(readings[i] ?? null));
    const oldest = time - this.windowSeconds;
    let drop = 0;
    while (drop < this.times.length && (this.times[drop] ?? 0) < oldest) drop++;
    if (drop > 0) {
      this.times.splice(0, drop);
      this.values.forEach((series) => series.splice(0, drop));
    }
  }

  get length(): number {
    return this.times.length;
  }
}

// Per-second rate of a counter that only grows (bytes sent since boot); none for the first reading and when the
// counter went back (the machine or the service restarted).
export class RateMeter {
  private last: { time: number; count: number } | null = null;

  rate(time: number, count: number): Value {
    const last = this.last;
    this.last = { time, count };
    if (!last || time <= last.time || count < last.count) return null;
    return (count - last.count) / (time - last.time);
  }
}

// Loss by step of one run. The training-loss flow repeats the latest entry every tick and sends step 0 when there
// is no trainer log; a step lower than the last one means a new run began.
export class LossCurve {
  readonly steps: number[] = [];
  readonly losses: number[] = [];

  // Answers whether the curve changed.
  add(step: number, loss: number): boolean {
    if (!(step > 0) || !Number.isFinite(loss)) return false;
    const last = this.steps[this.steps.length - 1];
    if (last !== undefined && step < last) this.clear();
    if (last === step) return false;
    this.steps.push(step);
    this.losses.push(loss);
    return true;
  }

  clear(): void {
    this.steps.length = 0;
    this.losses.length = 0;
  }
}

// The loss curve of a run from its trainer_log.jsonl: one JSON object a line, where the framework may write NaN
// for a loss and the last line may be caught half written. A run resumed from a checkpoint goes on in the same log
// from the checkpoint's step, so a step logged again replaces the earlier entry.
export function trainerLogCurve(text: string): LossCurve {
  const byStep = new Map<number, number>();
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    let entry: { current_steps?: unknown; loss?: unknown };
    try {
      entry = JSON.parse(line.replace(/\bNaN\b/g, 'null')) as typeof entry;
    } catch {
      continue;
    }
    if (typeof entry.current_steps === 'number' && typeof entry.loss === 'number') {
      byStep.set(entry.current_steps, entry.loss);
    }
  }
  const curve = new LossCurve();
  [...byStep].sort(([a], [b]) => a - b).forEach(([step, loss]) => curve.add(step, loss));
  return curve;
}
