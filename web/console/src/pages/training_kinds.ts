// The two kinds of fine-tuning run and the routes of each; what the start form begins with.

import type { RawValue } from '../fields';

export type Kind = 'LLM' | 'LMM';

export interface KindRoutes {
  label: string;
  start: string;
  end: string;
  status: string;
  schedule: string;
  scheduleRead: string;
  resume: string;
}

export const KINDS: Record<Kind, KindRoutes> = {
  LLM: {
    label: 'Language model',
    start: '/finetune_start',
    end: '/finetune_end',
    status: '/finetune_status',
    schedule: '/finetune_schedule',
    scheduleRead: '/schedule_parameter',
    resume: '/resume_training_parameters',
  },
  LMM: {
    label: 'Multimodal model',
    start: '/LMM_finetune_start',
    end: '/LMM_finetune_end',
    status: '/LMM_finetune_status',
    schedule: '/LMM_finetune_schedule',
    scheduleRead: '/LMM_schedule_parameter',
    resume: '/LMM_resume_training_parameters',
  },
};

// The console starts runs on this machine alone; multi-node groups are set up from the desktop application.
export const FIXED: Record<string, unknown> = { is_multinode: false, multinode_info: [], is_tp: false };

// The catalogue gives ranges, not values: these are where a first run usually starts.
export const STARTING: Record<string, RawValue> = {
  experiment_name: 'my-run',
  learning_rate: '5e-5',
  num_train_epochs: '3',
  per_device_train_batch_size: '2',
  max_length: '1024',
  save_steps: '500',
  lora_r: '8',
  lora_alpha: '16',
  lora_dropout: '0.05',
  num_layer_trainable: '2',
  lora_targets: ['q_proj', 'v_proj'],
};

export const LABELS: Record<string, string> = {
  experiment_name: 'Experiment name',
  expand_config: 'Extra launcher arguments',
  is_resume: 'Resume from the checkpoint folder',
};
