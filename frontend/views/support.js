// The support view: contact, questions, the signaling service, version lines
// and the update check.
import { call } from '../bridge.js';
import { el } from '../dialogs.js';
import { N_, language, t } from '../i18n.js';

const SUPPORT_EMAIL = 'support@ottersend.app';
const $ = (id) => document.getElementById(id);

function question(q, a) {
  return el('details', {}, el('summary', {}, q), el('p', {}, a));
}

// The build date arrives in English ("December 15, 2026"); in another
// language it is written that language's way.
function buildDateText(date) {
  const parsed = new Date(date);
  if (language() === 'en' || Number.isNaN(parsed.getTime())) return date;
  return new Intl.DateTimeFormat(language(), { dateStyle: 'long' }).format(parsed);
}

async function loadVersion() {
  try {
    const info = await call('GetVersionInfo');
    if ($('app-version')) $('app-version').textContent = info.version;
    if ($('app-build-date')) $('app-build-date').textContent = buildDateText(info.buildDate);
  } catch (e) {
    console.error('Failed to get version info:', e);
    if ($('app-version')) $('app-version').textContent = t('Unknown');
    if ($('app-build-date')) $('app-build-date').textContent = t('Unknown');
  }
}

function checkButton(label) {
  const b = el('button', { type: 'button', id: 'check-for-updates', className: 'btn btn-xs btn-outline' }, label);
  return b;
}

// Runs one check; the result lands in the area of the view it started in.
async function checkForUpdates(area) {
  area.replaceChildren(t('Checking for updates...'));
  let newer;
  try {
    await call('CheckForUpdates');
    newer = await call('IsUpdateAvailable');
  } catch (e) {
    console.error('Failed to check for updates:', e);
    area.replaceChildren(el('p', { className: 'update-failed' }, t('Update check failed. Please try again later.')),
      checkButton(t('Try Again')));
    loadSupportInfo(area);
    return;
  }
  if (newer) {
    const record = await call('GetUpdateRecord').catch(() => null);
    const download = el('button', { type: 'button', id: 'download-update', className: 'btn btn-xs btn-primary' },
      t('Download Update'));
    download.addEventListener('click', () => call('OpenUpdateURL').catch(() => {}));
    const what = record?.appVersion
      ? t('New version available: {version}', { version: record.appVersion }) : t('New version available!');
    area.replaceChildren(el('p', { className: 'update-ok' }, what), download);
    return;
  }
  area.replaceChildren(el('p', { className: 'update-ok' }, t('You have the latest version.')), checkButton(t('Check Again')));
  loadSupportInfo(area);
}

export function loadSupportInfo(area = $('update-check-container')) {
  loadVersion();
  const button = area?.querySelector('#check-for-updates');
  button?.addEventListener('click', () => checkForUpdates(area));
}

const SOURCES = {
  'command line': N_('from the command line'),
  environment: N_('from OTTERSEND_SERVER'),
  saved: N_('saved here'),
  'built in': N_('built in'),
};

// The signaling service in use, and the address saved for later starts.
async function loadService() {
  try {
    const { url, source, saved } = await call('GetServiceAddress');
    if ($('service-in-use')) $('service-in-use').textContent = url;
    if ($('service-source')) $('service-source').textContent = ` (${SOURCES[source] ? t(SOURCES[source]) : source})`;
    if ($('service-address')) $('service-address').value = saved;
  } catch (e) {
    console.error('Failed to get the service address:', e);
    if ($('service-in-use')) $('service-in-use').textContent = t('Unknown');
  }
}

async function saveService(event) {
  event.preventDefault();
  const message = $('service-message');
  const address = $('service-address').value.trim();
  try {
    await call('SaveServiceAddress', address);
    message.className = 'update-ok';
    message.textContent = address
      ? t('Saved. Ottersend uses this service from its next start.')
      : t('Removed. Ottersend uses its built-in service from its next start.');
  } catch (e) {
    message.className = 'update-failed';
    message.textContent = e.message;
  }
}

function serviceSection() {
  const form = el('form', { id: 'service-form', className: 'service-form' },
    el('label', { htmlFor: 'service-address' }, t('Your own service, from the next start (empty for the built-in one):')),
    el('input', { id: 'service-address', type: 'text', inputMode: 'url', placeholder: 'https://signal.example.org',
      spellcheck: false, autocomplete: 'off' }),
    el('button', { type: 'submit', className: 'btn btn-xs btn-primary' }, t('Save')));
  form.addEventListener('submit', saveService);
  return el('section', {}, el('h2', {}, t('Signaling Service')),
    el('p', {}, t('In use: '), el('span', { id: 'service-in-use' }, t('Loading...')), el('span', { id: 'service-source' })),
    form, el('p', { id: 'service-message', role: 'status' }));
}

export function buildSupportView(main) {
  const mail = el('a', { href: `mailto:${SUPPORT_EMAIL}` }, SUPPORT_EMAIL);
  const block = el('div', { className: 'support-block' },
    el('p', {}, t("Need help with Ottersend? Here's how to reach us.")),
    el('section', {}, el('h2', {}, t('Contact Information')), el('p', {}, t('Email: '), mail)),
    el('section', {}, el('h2', {}, t('Frequently Asked Questions')),
      question(t('How do I share a file?'),
        t('Click on the "Share File" button on the main screen, select a file, and share the generated link.')),
      question(t('Is my data secure?'),
        t('Yes, Ottersend uses peer-to-peer technology, so your files are transferred directly between devices.'))),
    serviceSection());
  const footer = el('div', { className: 'footer' },
    el('p', {}, t('Ottersend Version: '), el('span', { id: 'app-version' }, t('Loading...'))),
    el('p', {}, t('Build Date: '), el('span', { id: 'app-build-date' }, t('Loading...'))),
    el('div', { id: 'update-check-container' }, checkButton(t('Check for Updates'))));
  main.append(el('div', { className: 'view view-support' }, el('h1', {}, t('Support')),
    el('div', { className: 'card' }, block, el('hr'), footer)));
  loadSupportInfo();
  loadService();
}
