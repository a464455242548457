// The transfers list with its two dialogs: the share-link dialog and the
// delete confirmation.
import { call, off, on } from '../bridge.js';
import { el, icon, ICONS, setModalOpen } from '../dialogs.js';
import { displayFileName, formatExpiry, formatFileSize, formatTimeLeft } from '../format.js';

const STATUS_TEXTS = ['Loading...', 'No transfer URL available', 'Error loading transfer details'];
const $ = (id) => document.getElementById(id);

// The list subscription of the view on screen; replaced when it is rebuilt.
let transfersChanged = null;

// The name the list and its dialogs show for a share: its file's.
function fileNameOf(transfer) {
  return displayFileName(transfer?.FilePath || transfer?.FileName);
}

function buildTransferDialog() {
  const shareBtn = el('button', { type: 'button', id: 'shareBtn', className: 'btn btn-secondary' },
    icon(ICONS.share, 16), 'Share Link');
  // Titled with the file whose link it shows: with several shares the link
  // alone does not say whose it is.
  return el('dialog', { id: 'transferModal', 'aria-labelledby': 'transferModalTitle' },
    el('h2', { id: 'transferModalTitle', className: 'dialog-title' }, 'Link'),
    el('div', { className: 'share-row' }, shareBtn),
    // The link copies itself when clicked, or with Enter or Space once
    // reached with Tab; the caption says how it went, also to screen readers.
    el('div', { id: 'downloadURLContainer', tabIndex: 0, role: 'button', 'aria-describedby': 'copyIndicator' },
      el('p', { id: 'downloadURL' }, 'Loading...'),
      el('div', { id: 'copyIndicator', role: 'status' }, 'Click to copy')),
    el('div', { id: 'qrcode' }),
    el('div', { className: 'modal-action' },
      el('button', { type: 'button', id: 'closeModalBtn', className: 'btn' }, 'Close')));
}

function buildDeleteDialog() {
  return el('dialog', { id: 'delete-confirm-modal', 'aria-labelledby': 'delete-confirm-title',
    'aria-describedby': 'delete-confirm-text' },
    el('h2', { id: 'delete-confirm-title', className: 'dialog-title' }, 'Confirm Delete'),
    el('div', { id: 'delete-confirm-text' },
      el('p', {}, 'Are you sure you want to delete this transfer?'),
      el('p', { id: 'delete-confirm-file', className: 'file-name' })),
    el('div', { className: 'modal-action' },
      el('button', { type: 'button', id: 'delete-cancel-btn', className: 'btn' }, 'Cancel'),
      el('button', { type: 'button', id: 'delete-confirm-btn', className: 'btn btn-error' }, 'Delete')));
}

function copyLink() {
  const text = $('downloadURL')?.textContent ?? '';
  if (!text || STATUS_TEXTS.includes(text)) return;
  const caption = $('copyIndicator');
  const show = (label, cls) => {
    if (!caption) return;
    caption.textContent = label;
    caption.className = cls;
    // Each click resets the caption by its own timer.
    setTimeout(() => {
      caption.textContent = 'Click to copy';
      caption.className = '';
    }, 2000);
  };
  navigator.clipboard.writeText(text).then(
    () => show('Copied!', 'copied'),
    (e) => {
      console.error('Failed to copy: ', e);
      show('Copy failed', 'failed');
    });
}

async function shareLink(url) {
  if (navigator.share) {
    try {
      await navigator.share({ title: 'Ottersend Transfer', text: 'Download my shared file with Ottersend', url });
      return;
    } catch (e) {
      if (e.name === 'AbortError') {
        console.log('User cancelled the share operation');
        return;
      }
      console.error('Error using Web Share API:', e);
    }
  }
  try {
    await call('ShareURL', url);
  } catch (e) {
    console.error('Error sharing URL:', e);
    alert('Failed to share the URL. You can copy it manually.');
  }
}

async function drawQRCode(url) {
  const panel = $('qrcode');
  if (!panel || !url) return;
  panel.replaceChildren();
  let src;
  try {
    src = await call('GetQRCode', url);
  } catch (e) {
    console.error('Error generating QR code:', e);
    return;
  }
  // A late answer may belong to a link shown earlier: only the image of the
  // link on screen goes in.
  if ($('downloadURL')?.textContent !== url) return;
  $('qrcode')?.replaceChildren(el('img', { src, alt: 'QR code of the link', width: 100, height: 100 }));
}

function setDialogTitle(text) {
  const title = $('transferModalTitle');
  if (title) title.textContent = text;
}

export function showTransferDialog(transfer) {
  setModalOpen('transferModal', true);
  setDialogTitle(`Link to ${fileNameOf(transfer)}`);
  const link = $('downloadURL');
  if (link) link.textContent = transfer.URL;
  // A fresh button drops every earlier binding: one click shares the link shown last.
  const old = $('shareBtn');
  if (old) {
    const fresh = old.cloneNode(true);
    fresh.addEventListener('click', () => shareLink(transfer.URL));
    old.replaceWith(fresh);
  }
  drawQRCode(transfer.URL);
}

export async function openNewTransferDialog() {
  setModalOpen('transferModal', true);
  const setText = (t) => { const link = $('downloadURL'); if (link) link.textContent = t; };
  setDialogTitle('Link');
  setText('Loading...');
  let transfer;
  try {
    transfer = await call('GetNewTransfer');
  } catch (e) {
    console.error('Error fetching transfer:', e);
    setText('Error loading transfer details');
    return;
  }
  if (!transfer || !transfer.URL) {
    console.log('No valid transfer data available');
    setText('No transfer URL available');
    return;
  }
  showTransferDialog(transfer);
}

function confirmDelete(id, name) {
  const old = $('delete-confirm-btn');
  if (!old) return;
  const file = $('delete-confirm-file');
  if (file) file.textContent = name;
  const fresh = old.cloneNode(true);
  fresh.addEventListener('click', async () => {
    try {
      await call('DeleteTransfer', id);
    } catch (e) {
      console.error('Error deleting transfer:', e);
      return;
    }
    setModalOpen('delete-confirm-modal', false);
    refreshTransfersList();
  });
  old.replaceWith(fresh);
  setModalOpen('delete-confirm-modal', true);
}

// A share's state in the list: time left, or while its checksum is being
// computed how far that has come, or why it cannot be served (its file
// cannot be read, or is gone).
function statusText(t) {
  if (!t.IsEnabled) return '';
  if (t.DownloadStatus === 'preparing') {
    const percent = t.FileSize > 0 ? Math.floor((100 * (t.PreparedBytes ?? 0)) / t.FileSize) : 0;
    return `Preparing… ${Math.min(percent, 100)}%`;
  }
  if (t.DownloadStatus === 'unavailable') return 'Unavailable: the file cannot be read';
  if (t.FileMissing) return 'File missing: it was moved or deleted';
  if (t.ServiceUnreachable) return 'Service unreachable: receivers cannot connect until it answers';
  // Each receiver downloading now: how far, and how fast.
  const running = (t.Running ?? []).map((d) => {
    const percent = t.FileSize > 0 ? Math.min(100, Math.floor((100 * d.Sent) / t.FileSize)) : 100;
    return `${percent}% at ${formatFileSize(d.Speed)}/s${d.ResumedFrom > 0 ? ' (resumed)' : ''}`;
  });
  // Receivers that broke off part-way and may come back for the rest.
  const waiting = (t.WaitingToResume ?? []).map((w) =>
    `${t.FileSize > 0 ? Math.min(99, Math.floor((100 * w.Received) / t.FileSize)) : 0}%`);
  const waitingText = waiting.length > 0 ? `waiting to resume: ${waiting.join(', ')}` : '';
  if (running.length > 0) return [`Downloading: ${running.join(', ')}`, waitingText].filter(Boolean).join('; ');
  if (waitingText) return `${waitingText[0].toUpperCase()}${waitingText.slice(1)}`;
  return formatTimeLeft(t.TimeOutUTC).trim();
}

// The shares of the list drawn last, by ID: a row's buttons act on their
// share as it is now, also when the row was drawn earlier.
let shown = new Map();

function row(t) {
  const path = el('td', { className: 'path', title: t.FilePath ?? '' }, displayFileName(t.FilePath));
  const status = el('td', { className: 'status' }, statusText(t));
  if (t.DownloadStatus === 'unavailable' || (t.IsEnabled && (t.FileMissing || t.ServiceUnreachable))) {
    status.className = 'status error';
    status.title = t.Error ?? '';
  } else if (t.IsEnabled) {
    status.title = formatExpiry(t.TimeOutUTC);
  }
  const actions = el('td', { className: 'actions' });
  // The buttons show icons only: their names say what they do, and to which file.
  const name = fileNameOf(t);
  if (t.IsEnabled && t.DownloadStatus !== 'unavailable') {
    const share = el('button', {
      type: 'button', className: 'btn btn-sm btn-secondary share-btn', dataset: { id: t.ID },
      'aria-label': `Share link of ${name}`, title: 'Share link',
    }, icon(ICONS.share, 16));
    share.addEventListener('click', () => {
      const now = shown.get(t.ID);
      if (now) showTransferDialog(now);
    });
    actions.append(share);
  }
  const remove = el('button', {
    type: 'button', className: 'btn btn-sm btn-error delete-btn', dataset: { id: t.ID },
    'aria-label': `Delete ${name}`, title: 'Delete',
  }, icon(ICONS.trash, 16));
  remove.addEventListener('click', () => confirmDelete(t.ID, name));
  actions.append(remove);
  return el('tr', { dataset: { id: t.ID } },
    path, el('td', {}, String(t.Downloads)), status, el('td', {}, formatFileSize(t.FileSize)), actions);
}

// Draws the list into the table body, changing only the cells that differ
// from what is on screen: progress ticks several times a second must not
// rebuild the rows (a focused button would lose its focus) or move them.
function drawRows(body, list) {
  const rows = new Map([...body.children].map((r) => [r.dataset.id, r]));
  let before = body.firstElementChild;
  for (const t of list) {
    const fresh = row(t);
    let current = rows.get(t.ID);
    rows.delete(t.ID);
    if (!current) {
      current = fresh;
    } else {
      [...fresh.children].forEach((cell, i) => {
        if (!cell.isEqualNode(current.children[i])) current.children[i].replaceWith(cell);
      });
    }
    // In place unless the order changed.
    if (current === before) before = before.nextElementSibling;
    else body.insertBefore(current, before);
  }
  for (const gone of rows.values()) gone.remove();
}

function showEmpty(children) {
  const empty = $('transfers-empty');
  if (!empty) return;
  empty.replaceChildren(...children);
  empty.hidden = false;
}

function emptyContent() {
  return [icon(ICONS.document), el('p', { className: 'title' }, 'No transfers yet'),
    el('p', { className: 'sub' }, 'Your previous file transfers will appear here')];
}

// Numbers the loads of the list: the application answers them from a pool
// of threads, so a reply can come after a newer one, and is then dropped.
let asked = 0;
let drawn = 0;

export async function refreshTransfersList() {
  const mine = ++asked;
  let list;
  try {
    list = await call('GetAllTransfers');
  } catch (e) {
    if (mine < drawn) return;
    drawn = mine;
    console.error('Error loading transfers:', e);
    const spinner = $('transfers-loading');
    if (spinner) spinner.hidden = true;
    showEmpty([el('p', { className: 'error' }, 'Error loading transfers')]);
    return;
  }
  if (mine < drawn) return;
  drawn = mine;
  shown = new Map((list ?? []).map((t) => [t.ID, t]));
  const spinner = $('transfers-loading');
  if (spinner) spinner.hidden = true;
  const table = $('transfers-list');
  const body = $('transfers-table-body');
  if (!list || list.length === 0) {
    showEmpty(emptyContent());
    if (table) table.hidden = true;
    return;
  }
  const empty = $('transfers-empty');
  if (empty) empty.hidden = true;
  if (!table || !body) return;
  table.hidden = false;
  drawRows(body, list);
}

export function buildPreviousView(main) {
  const header = el('tr', {}, ...['File Path', 'Downloads', 'Status', 'Size', 'Actions'].map((h) => el('th', {}, h)));
  const table = el('table', { id: 'transfers-list', hidden: true },
    el('thead', {}, header), el('tbody', { id: 'transfers-table-body' }));
  const card = el('div', { className: 'card' },
    el('div', { id: 'transfers-loading', className: 'spinner', role: 'status' }),
    el('div', { id: 'transfers-empty', hidden: true }, ...emptyContent()),
    table);
  main.append(el('div', { className: 'view view-previous' }, el('h1', {}, 'Your Transfers'), card,
    buildTransferDialog(), buildDeleteDialog()));

  refreshTransfersList();
  $('delete-cancel-btn').addEventListener('click', () => setModalOpen('delete-confirm-modal', false));
  $('closeModalBtn').addEventListener('click', () => setModalOpen('transferModal', false));
  $('downloadURLContainer').addEventListener('click', copyLink);
  $('downloadURLContainer').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    copyLink();
  });
  if (transfersChanged) off('transfers-changed', transfersChanged);
  transfersChanged = () => {
    if (!$('transfers-list')) return;  // another view is on screen
    console.log('Transfers changed, refreshing list');
    refreshTransfersList();
  };
  on('transfers-changed', transfersChanged);
}
