// The last lines of a training's console output, as a terminal would leave them: a progress bar that redraws
// itself with carriage returns inside one line shows only its latest state.

export class ConsoleTail {
  private readonly kept: string[] = [];

  constructor(private readonly limit: number) {}

  push(line: string): void {
    const body = line.replace(/\r?\n$/, '');
    const shown = body.split('\r').filter((part) => part !== '').pop() ?? '';
    this.kept.push(shown);
    if (this.kept.length > this.limit) this.kept.splice(0, this.kept.length - this.limit);
  }

  clear(): void {
    this.kept.length = 0;
  }

  get lines(): readonly string[] {
    return this.kept;
  }

  get text(): string {
    return this.kept.map((line) => `${line}\n`).join('');
  }
}
