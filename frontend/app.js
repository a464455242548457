// The frame: navigation, the view switcher, dialogs, the test badge and the
// start-up wiring.
import { call, logError, logInfo, on } from './bridge.js';
import { CATALOGS } from './catalogs.js';
import { setModalOpen } from './dialogs.js';
import { chooseLanguage, t, translatePage, useLanguage } from './i18n.js';
import { buildAddView } from './views/add.js';
import { buildPreviousView, openNewTransferDialog } from './views/previous.js';
import { buildSupportView } from './views/support.js';
import { showUpdateNotice } from './views/update_notice.js';

// The desktop's language: the web view reports the system locale's.
useLanguage(chooseLanguage(CATALOGS), CATALOGS);

const NAV = { add: 'add-transfer-btn', previous: 'previous-transfers-btn', support: 'support-btn' };
const BUILDERS = { add: buildAddView, previous: buildPreviousView, support: buildSupportView };

export function changeView(view) {
  if (!Object.hasOwn(NAV, view)) {
    logError(`changeView() received unknown view: ${view}`);
    return;
  }
  for (const b of document.querySelectorAll('.nav-btn')) {
    b.classList.remove('btn-active');
    b.removeAttribute('aria-current');
  }
  // Marked for the eye and for screen readers alike.
  const active = document.getElementById(NAV[view]);
  active?.classList.add('btn-active');
  active?.setAttribute('aria-current', 'page');
  const main = document.getElementById('main-content');
  main.replaceChildren();
  BUILDERS[view](main);
  document.body.dataset.view = view;
}

// The shell reports dragged files' position in CSS pixels; the element under
// it that is marked as a drop target carries the highlight.
function highlightDropTarget(x, y) {
  const target = x < 0 ? null : document.elementFromPoint(x, y)?.closest('[data-drop-target]');
  for (const el of document.querySelectorAll('.drop-highlight')) if (el !== target) el.classList.remove('drop-highlight');
  target?.classList.add('drop-highlight');
}

async function showTestBadge() {
  try {
    if (await call('IsProduction')) return;
  } catch {
    return;
  }
  const badge = document.createElement('div');
  badge.className = 'test-badge';
  // Two lines: the text's first word, and the rest.
  const text = t('TEST VERSION');
  const space = text.indexOf(' ');
  for (const words of space < 0 ? [text] : [text.slice(0, space), text.slice(space + 1)]) {
    const line = document.createElement('span');
    line.textContent = words;
    badge.append(line);
  }
  document.getElementById('nav-bottom').before(badge);
}

// A release found before the page listened (the start-up check often ends
// first) is asked for once the page listens.
on('update-available', (record) => showUpdateNotice(record))
  .then(() => call('GetUpdateRecord'))
  .then((record) => { if (record) showUpdateNotice(record); })
  .catch((e) => console.error('Failed to get the update record:', e));
on('drop-hover', highlightDropTarget);
on('drop-leave', () => highlightDropTarget(-1, -1));

function ready() {
  translatePage();
  document.getElementById('add-transfer-btn').addEventListener('click', () => changeView('add'));
  document.getElementById('previous-transfers-btn').addEventListener('click', () => changeView('previous'));
  document.getElementById('support-btn').addEventListener('click', () => changeView('support'));
  // Every new share ends on the transfers list with its link dialog open.
  const showNewShare = () => {
    changeView('previous');
    openNewTransferDialog();
  };
  showTestBadge();
  changeView('add');
  on('file-selected', (path) => {
    logInfo(`File selected event: ${path}`);
    showNewShare();
  })
    // A share made before the page listened (a file given on the command
    // line) is shown once it listens. The page is ready when it hears events.
    .then(() => call('GetNewTransfer'))
    .then((share) => { if (share) showNewShare(); })
    .catch((e) => console.error('Failed to get the new share:', e))
    .finally(() => { document.body.dataset.ready = 'true'; });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', ready);
else ready();

// For tests and the console.
window.ottersend = { changeView, setModalOpen };
