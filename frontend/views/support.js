// The support view: contact, questions, the signaling service, version lines
// and the update check.
import { call } from '../bridge.js';
import { el } from '../dialogs.js';

const SUPPORT_EMAIL = 'support@ottersend.app';
const $ = (id) => document.getElementById(id);

function question(q, a) {
  return el('details', {}, el('summary', {}, q), el('p', {}, a));
}

async function loadVersion() {
  try {
    const info = await call('GetVersionInfo');
    if ($('app-version')) $('app-version').textContent = info.version;
    if ($('app-build-date')) $('app-build-date').textContent = info.buildDate;
  } catch (e) {
    console.error('Failed to get version info:', e);
    if ($('app-version')) $('app-version').textContent = 'Unknown';
    if ($('app-build-date')) $('app-build-date').textContent = 'Unknown';
  }
}

function checkButton(label) {
  const b = el('button', { type: 'button', id: 'check-for-updates', className: 'btn btn-xs btn-outline' }, label);
  return b;
}

// Runs one check; the result lands in the area of the view it started in.
async function checkForUpdates(area) {
  area.replaceChildren('Checking for updates...');
  let newer;
  try {
    await call('CheckForUpdates');
    newer = await call('IsUpdateAvailable');
  } catch (e) {
    console.error('Failed to check for updates:', e);
    area.replaceChildren(el('p', { className: 'update-failed' }, 'Update check failed. Please try again later.'),
      checkButton('Try Again'));
    loadSupportInfo(area);
    return;
  }
  if (newer) {
    const record = await call('GetUpdateRecord').catch(() => null);
    const download = el('button', { type: 'button', id: 'download-update', className: 'btn btn-xs btn-primary' },
      'Download Update');
    download.addEventListener('click', () => call('OpenUpdateURL').catch(() => {}));
    const what = record?.appVersion ? `New version available: ${record.appVersion}` : 'New version available!';
    area.replaceChildren(el('p', { className: 'update-ok' }, what), download);
    return;
  }
  area.replaceChildren(el('p', { className: 'update-ok' }, 'You have the latest version.'), checkButton('Check Again'));
  loadSupportInfo(area);
}

export function loadSupportInfo(area = $('update-check-container')) {
  loadVersion();
  const button = area?.querySelector('#check-for-updates');
  button?.addEventListener('click', () => checkForUpdates(area));
}

const SOURCES = {
  'command line': 'from the command line',
  environment: 'from OTTERSEND_SERVER',
  saved: 'saved here',
  'built in': 'built in',
};

// The signaling service in use, and the address saved for later starts.
async function loadService() {
  try {
    const { url, source, saved } = await call('GetServiceAddress');
    if ($('service-in-use')) $('service-in-use').textContent = url;
    if ($('service-source')) $('service-source').textContent = ` (${SOURCES[source] ?? source})`;
    if ($('service-address')) $('service-address').value = saved;
  } catch (e) {
    console.error('Failed to get the service address:', e);
    if ($('service-in-use')) $('service-in-use').textContent = 'Unknown';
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
      ? 'Saved. Ottersend uses this service from its next start.'
      : 'Removed. Ottersend uses its built-in service from its next start.';
  } catch (e) {
    message.className = 'update-failed';
    message.textContent = e.message;
  }
}

function serviceSection() {
  const form = el('form', { id: 'service-form', className: 'service-form' },
    el('label', { htmlFor: 'service-address' }, 'Your own service, from the next start (empty for the built-in one):'),
    el('input', { id: 'service-address', type: 'text', inputMode: 'url', placeholder: 'https://signal.example.org',
      spellcheck: false, autocomplete: 'off' }),
    el('button', { type: 'submit', className: 'btn btn-xs btn-primary' }, 'Save'));
  form.addEventListener('submit', saveService);
  return el('section', {}, el('h2', {}, 'Signaling Service'),
    el('p', {}, 'In use: ', el('span', { id: 'service-in-use' }, 'Loading...'), el('span', { id: 'service-source' })),
    form, el('p', { id: 'service-message', role: 'status' }));
}

export function buildSupportView(main) {
  const mail = el('a', { href: `mailto:${SUPPORT_EMAIL}` }, SUPPORT_EMAIL);
  const block = el('div', { className: 'support-block' },
    el('p', {}, "Need help with Ottersend? Here's how to reach us."),
    el('section', {}, el('h2', {}, 'Contact Information'), el('p', {}, 'Email: ', mail)),
    el('section', {}, el('h2', {}, 'Frequently Asked Questions'),
      question('How do I share a file?',
        'Click on the "Share File" button on the main screen, select a file, and share the generated link.'),
      question('Is my data secure?',
        'Yes, Ottersend uses peer-to-peer technology, so your files are transferred directly between devices.')),
    serviceSection());
  const footer = el('div', { className: 'footer' },
    el('p', {}, 'Ottersend Version: ', el('span', { id: 'app-version' }, 'Loading...')),
    el('p', {}, 'Build Date: ', el('span', { id: 'app-build-date' }, 'Loading...')),
    el('div', { id: 'update-check-container' }, checkButton('Check for Updates')));
  main.append(el('div', { className: 'view view-support' }, el('h1', {}, 'Support'),
    el('div', { className: 'card' }, block, el('hr'), footer)));
  loadSupportInfo();
  loadService();
}
