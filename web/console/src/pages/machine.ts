// Machine: the dashboard flow's snapshots as cards of the current readings and small plots over the last minutes.

import type { Context, Page } from '../context';
import { fill, formatNumber, h } from '../dom';
import type { DashboardMessage, GpuRecord } from '../messages';
import { TimeChart } from '../plots';
import { RateMeter } from '../series';

const WINDOW_SECONDS = 5 * 60;

function chart(title: string, unit: string, labels: string[], percent = false): TimeChart {
  return new TimeChart({ title, unit, labels, windowSeconds: WINDOW_SECONDS, percent });
}

function card(className: string, title: string, ...lines: (string | null)[]): HTMLElement {
  return h(
    'div',
    { class: `card ${className}` },
    h('h3', {}, title),
    ...lines.filter((line): line is string => line !== null).map((line) => h('div', {}, line)),
  );
}

// One plot per GPU reading, with a series per GPU; made again when the number of GPUs changes.
class GpuCharts {
  readonly charts: TimeChart[];

  constructor(readonly count: number) {
    const labels = Array.from({ length: count }, (_, i) => `GPU ${i}`);
    this.charts = [
      chart('GPU load', '%', labels, true),
      chart('GPU memory used', 'GB', labels),
      chart('GPU temperature', '°C', labels),
    ];
  }

  push(time: number, gpus: GpuRecord[]): void {
    const [load, memory, temperature] = this.charts;
    load?.push(time, gpus.map((gpu) => gpu.gpu_loading));
    memory?.push(time, gpus.map((gpu) => gpu.vram_used_gb));
    temperature?.push(time, gpus.map((gpu) => gpu.gpu_temperature));
  }
}

export function machinePage(context: Context): Page {
  const updated = h('span', { class: 'updated' }, 'Waiting for the first reading…');
  const cards = h('div', { class: 'cards' });
  const devices = h('div', { class: 'devices' });
  const gpuArea = h('div', { class: 'charts' });
  const cpu = chart('CPU load', '%', ['CPU'], true);
  const memory = chart('Memory used', 'GB', ['used']);
  const ssd = chart('Scratch SSD used', 'GB', ['used']);
  const network = chart('Network', 'MB/s', ['sent', 'received']);
  const power = chart('Power', 'W', ['draw']);
  const sent = new RateMeter();
  const received = new RateMeter();
  let gpuCharts: GpuCharts | null = null;
  let ticks = 0;

  const element = h(
    'section',
    { id: 'machine', class: 'page', data: { ticks: '0' } },
    h('div', { class: 'page-head' }, h('h1', {}, 'Machine'), updated),
    cards,
    devices,
    gpuArea,
    h('div', { class: 'charts' }, ...[cpu, memory, ssd, network, power].map((c) => c.element)),
  );

  context.live.on('DASHBOARD', (message: DashboardMessage) => {
    const time = Date.now() / 1000;
    const gpus = message.gpu_loading_state ?? [];
    if (!gpuCharts || gpuCharts.count !== gpus.length) {
      gpuCharts = new GpuCharts(gpus.length);
      fill(gpuArea, ...(gpus.length ? gpuCharts.charts.map((c) => c.element) : []));
    }
    gpuCharts.push(time, gpus);
    const cpuRecord = message.cpu_loading_state?.[0];
    const ram = message.ram_loading_state?.[0];
    const disk = message.ssd_loading_state?.[0];
    const net = message.net_info;
    const sentRate = net ? sent.rate(time, net.bytes_sent_mb) : null;
    const receivedRate = net ? received.rate(time, net.bytes_recv_mb) : null;
    cpu.push(time, [cpuRecord?.cpu_loading ?? null]);
    memory.push(time, [ram?.memory_used_gb ?? null]);
    ssd.push(time, [disk?.used_gb ?? null]);
    network.push(time, [sentRate, receivedRate]);
    power.push(time, [message.power_dict?.power_consumption ?? null]);

    const progress = message.percentage_and_time;
    fill(
      cards,
      ...gpus.map((gpu, i) =>
        card(
          'gpu-card',
          `GPU ${i}: ${gpu.gpu_name}`,
          `Load ${formatNumber(gpu.gpu_loading, 0)} %`,
          `Memory ${formatNumber(gpu.vram_used_gb)} / ${formatNumber(gpu.vram_total_gb)} GB`,
          `Temperature ${formatNumber(gpu.gpu_temperature, 0)} °C`,
        ),
      ),
      gpus.length === 0 ? card('gpu-card-none', 'GPUs', 'No GPU reported') : null,
      cpuRecord
        ? card(
            'cpu-card',
            `CPU: ${cpuRecord.cpu_name}`,
            `Load ${formatNumber(cpuRecord.cpu_loading, 0)} %`,
            cpuRecord.cpu_temperature ? `Temperature ${formatNumber(cpuRecord.cpu_temperature, 0)} °C` : null,
          )
        : null,
      ram
        ? card('memory-card', 'Memory', `${formatNumber(ram.memory_used_gb)} / ${formatNumber(ram.memory_total_gb)} GB`)
        : null,
      disk
        ? card('ssd-card', `Scratch SSD: ${disk.name}`, `${formatNumber(disk.used_gb)} / ${formatNumber(disk.total_gb)} GB`)
        : null,
      card(
        'network-card',
        'Network',
        `Sent ${formatNumber(sentRate, 2)} MB/s`,
        `Received ${formatNumber(receivedRate, 2)} MB/s`,
      ),
      card(
        'power-card',
        'Power',
        `${formatNumber(message.power_dict?.power_consumption, 0)} W`,
        message.power_dict?.remaining_power ? `Remaining ${message.power_dict.remaining_power}` : null,
      ),
      card(
        'training-card',
        'Training',
        message.is_training_running ? 'Running' : 'Not running',
        message.is_training_running && progress
          ? `${formatNumber(progress.percentage)} %, ${progress.remaining_time} left`
          : null,
      ),
    );

    const nodes = message.devices_loading ?? [];
    fill(
      devices,
      nodes.length > 1
        ? h(
            'table',
            { class: 'table' },
            h('tr', {}, ...['Machine', 'GPU %', 'CPU %', 'Memory GB', 'SSD GB'].map((title) => h('th', {}, title))),
            ...nodes.map((node) =>
              h(
                'tr',
                {},
                h('td', {}, node.deviceName),
                h('td', {}, formatNumber(node.GPU)),
                h('td', {}, formatNumber(node.CPU)),
                h('td', {}, `${formatNumber(node.DRAM?.usage)} / ${formatNumber(node.DRAM?.total)}`),
                h('td', {}, `${formatNumber(node.NVMeSSD?.usage)} / ${formatNumber(node.NVMeSSD?.total)}`),
              ),
            ),
          )
        : null,
    );
    ticks += 1;
    element.dataset.ticks = String(ticks);
    updated.textContent = `Updated ${new Date().toLocaleTimeString()}`;
  });

  return { id: 'machine', title: 'Machine', element, shown: () => undefined };
}
