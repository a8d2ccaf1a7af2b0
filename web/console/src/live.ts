// The one WebSocket of the console (/ws): training console lines, dashboard snapshots and training losses.
//
// The service's two data flows are shared by every client and end for all of them when any client leaves, so the
// console switches them on when it connects and again whenever one has been silent for a while; it never switches
// them off, since the desktop application may be watching the same flows. A closed socket is opened again every
// 2 s, so the console comes back by itself when the service restarts.

import type { DashboardMessage, TrainingLogMessage, TrainingLossMessage } from './messages';

export type ConnectionState = 'connecting' | 'open' | 'closed';

interface MessageTypes {
  DASHBOARD: DashboardMessage;
  TRAININGLOG: TrainingLogMessage;
  TRAININGLOSS: TrainingLossMessage;
}
type MessageType = keyof MessageTypes;

interface Flow {
  action: 'DASHBOARD_DATA_FLOW' | 'TRAININGLOSS_DATA_FLOW';
  type: MessageType;
  frequency: number; // seconds between two messages
}

export const FLOWS: readonly Flow[] = [
  { action: 'DASHBOARD_DATA_FLOW', type: 'DASHBOARD', frequency: 2 },
  { action: 'TRAININGLOSS_DATA_FLOW', type: 'TRAININGLOSS', frequency: 1 },
];

export const RECONNECT_MS = 2000;
// A dashboard tick takes about a second of readings beyond its pause; a flow counts as ended when nothing came
// for its pause plus this margin.
const SILENCE_MARGIN_MS = 6000;

export function flowIsSilent(flow: Flow, lastSeen: number, now: number): boolean {
  return now - lastSeen > flow.frequency * 1000 + SILENCE_MARGIN_MS;
}

export class LiveConnection {
  private socket: WebSocket | null = null;
  private state: ConnectionState = 'closed';
  private readonly listeners = new Map<MessageType, Set<(message: never) => void>>();
  private readonly stateListeners = new Set<(state: ConnectionState) => void>();
  private readonly lastSeen = new Map<MessageType, number>();
  private retry: number | undefined;

  constructor(private readonly url: string) {}

  start(): void {
    this.open();
    window.setInterval(() => this.reviveSilentFlows(), 2000);
  }

  on<T extends MessageType>(type: T, listener: (message: MessageTypes[T]) => void): () => void {
    let set = this.listeners.get(type);
    if (!set) this.listeners.set(type, (set = new Set()));
    set.add(listener as (message: never) => void);
    return () => set.delete(listener as (message: never) => void);
  }

  onState(listener: (state: ConnectionState) => void): () => void {
    this.stateListeners.add(listener);
    listener(this.state);
    return () => this.stateListeners.delete(listener);
  }

  private setState(state: ConnectionState): void {
    if (state === this.state) return;
    this.state = state;
    this.stateListeners.forEach((listener) => listener(state));
  }

  private open(): void {
    window.clearTimeout(this.retry);
    this.setState('connecting');
    const socket = new WebSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      this.setState('open');
      const now = Date.now();
      for (const flow of FLOWS) {
        this.lastSeen.set(flow.type, now);
        this.enable(flow);
      }
    };
    socket.onmessage = (event: MessageEvent) => this.receive(event.data);
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.setState('closed');
      this.retry = window.setTimeout(() => this.open(), RECONNECT_MS);
    };
  }

  private enable(flow: Flow): void {
    this.socket?.send(JSON.stringify({ type: 'ACTION', action: flow.action, enabled: true, frequency: flow.frequency }));
  }

  private reviveSilentFlows(): void {
    if (this.state !== 'open') return;
    const now = Date.now();
    for (const flow of FLOWS) {
      if (flowIsSilent(flow, this.lastSeen.get(flow.type) ?? 0, now)) {
        this.lastSeen.set(flow.type, now);
        this.enable(flow);
      }
    }
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string' || !data.startsWith('{')) return; // the service's echo of an action
    let message: { type?: unknown };
    try {
      message = JSON.parse(data) as { type?: unknown };
    } catch {
      return;
    }
    const type = message.type as MessageType;
    this.lastSeen.set(type, Date.now());
    this.listeners.get(type)?.forEach((listener) => listener(message as never));
  }
}

export function serviceSocketUrl(location: Location): string {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`;
}
