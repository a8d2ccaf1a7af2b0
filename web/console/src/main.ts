// The console's shell: the navigation, the connection indicator and the pages, one visible at a time (#/<page>).
// Every page is built once and kept, so the live plots go on collecting while another page is shown.

import './style.css';

import type { Context, Page } from './context';
import { h } from './dom';
import { LiveConnection, serviceSocketUrl, type ConnectionState } from './live';
import { datasetsPage } from './pages/datasets';
import { machinePage } from './pages/machine';
import { modelsPage } from './pages/models';
import { runsPage } from './pages/runs';
import { trainingPage } from './pages/training';

const STATE_TEXT: Record<ConnectionState, string> = {
  connecting: 'connecting…',
  open: 'live',
  closed: 'service unreachable, reconnecting…',
};

function start(root: HTMLElement): void {
  const live = new LiveConnection(serviceSocketUrl(window.location));
  const returns: (() => void)[] = [];
  let wasLost = false;
  live.onState((state) => {
    if (state === 'closed') wasLost = true;
    if (state === 'open' && wasLost) {
      wasLost = false;
      returns.forEach((listener) => listener());
    }
  });
  const context: Context = { live, whenServiceReturns: (listener) => returns.push(listener) };

  const pages: Page[] = [
    machinePage(context),
    trainingPage(context),
    runsPage(context),
    modelsPage(context),
    datasetsPage(context),
  ];
  const links = new Map(pages.map((page) => [page.id, h('a', { href: `#/${page.id}` }, page.title)]));
  const indicator = h('span', { class: 'connection' });
  live.onState((state) => {
    indicator.dataset.state = state;
    indicator.textContent = STATE_TEXT[state];
  });

  const main = h('main', {}, ...pages.map((page) => page.element));
  root.append(h('header', {}, h('strong', { class: 'brand' }, 'rigd'), h('nav', {}, ...links.values()), indicator), main);

  const route = (): void => {
    const id = window.location.hash.replace(/^#\/?/, '');
    const current = pages.find((page) => page.id === id) ?? pages[0];
    if (!current) return;
    for (const page of pages) page.element.hidden = page !== current;
    links.forEach((link, linkId) => link.classList.toggle('active', linkId === current.id));
    document.title = `${current.title} · rigd console`;
    current.shown();
  };
  window.addEventListener('hashchange', route);
  route();
  live.start();
}

const root = document.getElementById('app');
if (root) start(root);
