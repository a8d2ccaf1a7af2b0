// Small uPlot charts: readings over the last minutes, and a loss curve by step. A chart whose page is hidden keeps
// its data and draws when it is shown (uPlot needs a width). Each chart's element carries data-points, the number
// of points it holds, for whoever checks the page.

import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';

import { h } from './dom';
import { LossCurve, RollingSeries, type Value } from './series';

const PALETTE = ['#2563eb', '#dc2626', '#16a34a', '#d97706', '#7c3aed', '#0891b2', '#db2777', '#65a30d'];
const HEIGHT = 150;

abstract class Chart {
  readonly element: HTMLElement;
  protected readonly canvas: HTMLElement;
  private plot: uPlot | null = null;

  constructor(
    title: string,
    protected readonly height: number,
  ) {
    this.canvas = h('div', { class: 'chart-canvas' });
    this.element = h('figure', { class: 'chart', data: { points: '0' } }, h('figcaption', {}, title), this.canvas);
    new ResizeObserver(() => this.draw()).observe(this.canvas);
  }

  protected abstract options(width: number): uPlot.Options;
  protected abstract data(): uPlot.AlignedData;
  protected abstract count(): number;

  protected draw(): void {
    this.element.dataset.points = String(this.count());
    const width = this.canvas.clientWidth;
    if (width === 0) return;
    if (!this.plot) {
      this.plot = new uPlot(this.options(width), this.data(), this.canvas);
    } else {
      if (this.plot.width !== width) this.plot.setSize({ width, height: this.height });
      this.plot.setData(this.data());
    }
  }
}

export interface TimeChartOptions {
  title: string;
  unit: string;
  labels: string[];
  windowSeconds: number;
  percent?: boolean; // a fixed 0–100 axis
}

export class TimeChart extends Chart {
  private readonly series: RollingSeries;

  constructor(private readonly settings: TimeChartOptions) {
    super(settings.title, HEIGHT);
    this.series = new RollingSeries(settings.labels.length, settings.windowSeconds);
  }

  push(time: number, readings: readonly Value[]): void {
    this.series.push(time, readings);
    this.draw();
  }

  protected override count(): number {
    return this.series.length;
  }

  protected override data(): uPlot.AlignedData {
    return [this.series.times, ...this.series.values];
  }

  protected override options(width: number): uPlot.Options {
    const { unit, labels, windowSeconds, percent } = this.settings;
    return {
      width,
      height: this.height,
      scales: {
        x: { time: true, range: (_u, _min, max) => [max - windowSeconds, max] },
        y: { range: percent ? [0, 100] : (_u, _min, max) => [0, max > 0 ? max * 1.15 : 1] },
      },
      axes: [{}, { label: unit, size: 56 }],
      series: [
        {},
        ...labels.map((label, i) => ({
          label,
          stroke: PALETTE[i % PALETTE.length] ?? '#000',
          width: 1.5,
          value: (_u: uPlot, v: number | null) => (v === null ? '–' : `${v.toFixed(1)} ${unit}`),
        })),
      ],
    };
  }
}

export class LossChart extends Chart {
  private curve = new LossCurve();

  constructor(title = 'Loss') {
    super(title, HEIGHT + 60);
  }

  show(curve: LossCurve): void {
    this.curve = curve;
    this.draw();
  }

  add(step: number, loss: number): void {
    if (this.curve.add(step, loss)) this.draw();
  }

  clear(): void {
    this.curve.clear();
    this.draw();
  }

  protected override count(): number {
    return this.curve.steps.length;
  }

  protected override data(): uPlot.AlignedData {
    return [this.curve.steps, this.curve.losses];
  }

  protected override options(width: number): uPlot.Options {
    return {
      width,
      height: this.height,
      scales: { x: { time: false } },
      axes: [{ label: 'step' }, { label: 'loss', size: 56 }],
      series: [{ label: 'step' }, { label: 'loss', stroke: PALETTE[0] ?? '#000', width: 2 }],
    };
  }
}
