import { call, on } from './bridge.js';

const $ = (id) => document.getElementById(id);

// The drop highlight follows the element under the pointer that is marked
// as a drop target; the shell reports the position in CSS pixels.
function highlight(x, y) {
  const target = document.elementFromPoint(x, y)?.closest('[data-drop-target]');
  for (const el of document.querySelectorAll('.drop-highlight')) if (el !== target) el.classList.remove('drop-highlight');
  target?.classList.add('drop-highlight');
}

async function showNewTransfer() {
  const t = await call('GetNewTransfer');
  if (!t) return;
  $('share').hidden = false;
  $('link').textContent = t.URL;
  $('qr').src = await call('GetQRCode', t.URL);
  document.body.dataset.newTransfer = t.ID;
}

async function loadTransfers() {
  const list = await call('GetAllTransfers');
  $('transfers').replaceChildren(...list.map((t) => {
    const li = document.createElement('li');
    li.textContent = `${t.FileName} — ${t.URL} — ${t.DownloadStatus || 'disabled'} — ${t.Downloads} downloads`;
    li.dataset.id = t.ID;
    return li;
  }));
  document.body.dataset.transfers = String(list.length);
}

on('drop-hover', highlight);
on('drop-leave', () => highlight(-1, -1));
on('transfers-changed', loadTransfers);
on('file-selected', async () => {
  await loadTransfers();
  await showNewTransfer();
});
$('pick').addEventListener('click', () => call('OpenFileSelector').catch((e) => console.error(e.message)));
loadTransfers().then(() => { document.body.dataset.ready = 'true'; });
