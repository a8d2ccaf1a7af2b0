// The records the service sends: WebSocket messages and the answers of the routes the console reads.

export interface GpuRecord {
  gpu_type: string;
  gpu_name: string;
  gpu_loading: number;
  vram_used_gb: number;
  vram_total_gb: number;
  vram_usage_percentage: number;
  gpu_temperature: number;
}

export interface CpuRecord {
  cpu_name: string;
  cpu_loading: number;
  cpu_temperature: number;
}

export interface RamRecord {
  ram_name: string;
  memory_used_percent: number;
  memory_used_gb: number;
  memory_total_gb: number;
}

export interface SsdRecord {
  name: string;
  used_percent: number;
  used_gb: number;
  total_gb: number;
  read_bytes_gb: number;
  write_bytes_gb: number;
}

export interface NetworkRecord {
  bytes_sent_mb: number;
  bytes_recv_mb: number;
}

export interface Progress {
  experiment_name: string;
  dataset: string;
  percentage: number;
  remaining_time: string;
  tokens: number;
}

export interface DeviceSummary {
  deviceName: string;
  GPU: number;
  CPU: number;
  DRAM: { usage: number; total: number };
  NVMeSSD: { usage: number; total: number; name?: string };
}

export interface DashboardMessage {
  type: 'DASHBOARD';
  timestamp: string;
  gpu_loading: number;
  gpu_loading_state: GpuRecord[];
  cpu_loading_state: CpuRecord[];
  ssd_loading_state: SsdRecord[];
  ram_loading_state: RamRecord[];
  net_info: NetworkRecord;
  percentage_and_time: Progress;
  is_training_running: boolean;
  power_dict: { power_consumption: number; remaining_power: number };
  devices_loading: DeviceSummary[];
}

export interface TrainingLogMessage {
  type: 'TRAININGLOG';
  timestamp: string;
  training_log: string | null;
}

export interface TrainingLossMessage {
  type: 'TRAININGLOSS';
  timestamp: string;
  current_steps: number;
  loss: number;
}

// An option record of /finetune_options and /get_conversion_options.
export interface OptionRecord {
  name: string;
  type: 'select-one' | 'multi-select' | 'text' | 'int' | 'float';
  desc: string;
  key: string;
  options?: unknown;
  min?: number;
  max?: number;
}

export interface RunSummary {
  run_folder: string;
  kind: string;
  experiment_name: string;
  dataset: string;
  started: string;
  ended: string | null;
  outcome: string;
  final_loss: number | null;
  steps: number | null;
  energy_wh: number | null;
}

export interface RunsPage {
  runs: RunSummary[];
  page: number;
  per_page: number;
  total: number;
}
