// The transfers list with its two dialogs: the share-link dialog and the
// delete confirmation.
import { call, off, on } from '../bridge.js';
import { el, icon, ICONS, setModalOpen } from '../dialogs.js';
import { displayFileName, formatExpiry, formatFileSize, formatWholePercent, formatSpeed, formatTimeLeft } from '../format.js';
import { formatNumber, t } from '../i18n.js';

const $ = (id) => document.getElementById(id);

// The list subscription of the view on screen; replaced when it is rebuilt.
let transfersChanged = null;

// The name the list and its dialogs show for a share: its file's.
function fileNameOf(transfer) {
  return displayFileName(transfer?.FilePath || transfer?.FileName);
}

function buildTransferDialog() {
  const shareBtn = el('button', { type: 'button', id: 'shareBtn', className: 'btn btn-secondary' },
    icon(ICONS.share, 16), t('Share Link'));
  // Titled with the file whose link it shows: with several shares the link
  // alone does not say whose it is.
  return el('dialog', { id: 'transferModal', 'aria-labelledby': 'transferModalTitle' },
    el('h2', { id: 'transferModalTitle', className: 'dialog-title' }, t('Link')),
    el('div', { className: 'share-row' }, shareBtn),
    // The link copies itself when clicked, or with Enter or Space once
    // reached with Tab; the caption says how it went, also to screen readers.
    el('div', { id: 'downloadURLContainer', tabIndex: 0, role: 'button', 'aria-describedby': 'copyIndicator' },
      el('p', { id: 'downloadURL' }, t('Loading...')),
      el('div', { id: 'copyIndicator', role: 'status' }, t('Click to copy'))),
    el('div', { id: 'qrcode' }),
    el('div', { className: 'modal-action' },
      el('button', { type: 'button', id: 'closeModalBtn', className: 'btn' }, t('Close'))));
}

function buildDeleteDialog() {
  return el('dialog', { id: 'delete-confirm-modal', 'aria-labelledby': 'delete-confirm-title',
    'aria-describedby': 'delete-confirm-text' },
    el('h2', { id: 'delete-confirm-title', className: 'dialog-title' }, t('Confirm Delete')),
    el('div', { id: 'delete-confirm-text' },
      el('p', {}, t('Are you sure you want to delete this transfer?')),
      el('p', { id: 'delete-confirm-file', className: 'file-name' })),
    el('div', { className: 'modal-action' },
      el('button', { type: 'button', id: 'delete-cancel-btn', className: 'btn' }, t('Cancel')),
      el('button', { type: 'button', id: 'delete-confirm-btn', className: 'btn btn-error' }, t('Delete'))));
}

// The link on screen; none while the dialog says it is loading or why there
// is none.
function linkShown() {
  return $('downloadURL')?.dataset.url ?? '';
}

function setLinkText(text, url = '') {
  const link = $('downloadURL');
  if (!link) return;
  link.textContent = text;
  link.dataset.url = url;
}

function copyLink() {
  const text = linkShown();
  if (!text) return;
  const caption = $('copyIndicator');
  const show = (label, cls) => {
    if (!caption) return;
    caption.textContent = label;
    caption.className = cls;
    // Each click resets the caption by its own timer.
    setTimeout(() => {
      caption.textContent = t('Click to copy');
      caption.className = '';
    }, 2000);
  };
  navigator.clipboard.writeText(text).then(
    () => show(t('Copied!'), 'copied'),
    (e) => {
      console.error('Failed to copy: ', e);
      show(t('Copy failed'), 'failed');
    });
}

async function shareLink(url) {
  if (navigator.share) {
    try {
      await navigator.share({ title: t('Ottersend Transfer'), text: t('Download my shared file with Ottersend'), url });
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
    alert(t('Failed to share the URL. You can copy it manually.'));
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
  if (linkShown() !== url) return;
  $('qrcode')?.replaceChildren(el('img', { src, alt: t('QR code of the link'), width: 100, height: 100 }));
}

function setDialogTitle(text) {
  const title = $('transferModalTitle');
  if (title) title.textContent = text;
}

export function showTransferDialog(transfer) {
  setModalOpen('transferModal', true);
  setDialogTitle(t('Link to {name}', { name: fileNameOf(transfer) }));
  setLinkText(transfer.URL, transfer.URL);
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
  setDialogTitle(t('Link'));
  setLinkText(t('Loading...'));
  let transfer;
  try {
    transfer = await call('GetNewTransfer');
  } catch (e) {
    console.error('Error fetching transfer:', e);
    setLinkText(t('Error loading transfer details'));
    return;
  }
  if (!transfer || !transfer.URL) {
    console.log('No valid transfer data available');
    setLinkText(t('No transfer URL available'));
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
function statusText(s) {
  if (!s.IsEnabled) return '';
  if (s.DownloadStatus === 'preparing') {
    const percent = s.FileSize > 0 ? Math.floor((100 * (s.PreparedBytes ?? 0)) / s.FileSize) : 0;
    return t('Preparing… {percent}', { percent: formatWholePercent(Math.min(percent, 100)) });
  }
  if (s.DownloadStatus === 'unavailable') return t('Unavailable: the file cannot be read');
  if (s.FileMissing) return t('File missing: it was moved or deleted');
  if (s.ServiceUnreachable) return t('Service unreachable: receivers cannot connect until it answers');
  // Each receiver downloading now: how far, and how fast.
  const running = (s.Running ?? []).map((d) => {
    const percent = s.FileSize > 0 ? Math.min(100, Math.floor((100 * d.Sent) / s.FileSize)) : 100;
    const params = { percent: formatWholePercent(percent), speed: formatSpeed(d.Speed) };
    return d.ResumedFrom > 0 ? t('{percent} at {speed} (resumed)', params) : t('{percent} at {speed}', params);
  });
  // Receivers that broke off part-way and may come back for the rest.
  const waiting = (s.WaitingToResume ?? []).map((w) =>
    formatWholePercent(s.FileSize > 0 ? Math.min(99, Math.floor((100 * w.Received) / s.FileSize)) : 0)).join(', ');
  if (running.length > 0) {
    const downloading = t('Downloading: {list}', { list: running.join(', ') });
    return waiting ? t('{downloading}; waiting to resume: {list}', { downloading, list: waiting }) : downloading;
  }
  if (waiting) return t('Waiting to resume: {list}', { list: waiting });
  return formatTimeLeft(s.TimeOutUTC).trim();
}

// The shares of the list drawn last, by ID: a row's buttons act on their
// share as it is now, also when the row was drawn earlier.
let shown = new Map();

function row(s) {
  const path = el('td', { className: 'path', title: s.FilePath ?? '' }, displayFileName(s.FilePath));
  const status = el('td', { className: 'status' }, statusText(s));
  if (s.DownloadStatus === 'unavailable' || (s.IsEnabled && (s.FileMissing || s.ServiceUnreachable))) {
    status.className = 'status error';
    status.title = s.Error ?? '';
  } else if (s.IsEnabled) {
    status.title = formatExpiry(s.TimeOutUTC);
  }
  const actions = el('td', { className: 'actions' });
  // The buttons show icons only: their names say what they do, and to which file.
  const name = fileNameOf(s);
  if (s.IsEnabled && s.DownloadStatus !== 'unavailable') {
    const share = el('button', {
      type: 'button', className: 'btn btn-sm btn-secondary share-btn', dataset: { id: s.ID },
      'aria-label': t('Share link of {name}', { name }), title: t('Share link'),
    }, icon(ICONS.share, 16));
    share.addEventListener('click', () => {
      const now = shown.get(s.ID);
      if (now) showTransferDialog(now);
    });
    actions.append(share);
  }
  const remove = el('button', {
    type: 'button', className: 'btn btn-sm btn-error delete-btn', dataset: { id: s.ID },
    'aria-label': t('Delete {name}', { name }), title: t('Delete'),
  }, icon(ICONS.trash, 16));
  remove.addEventListener('click', () => confirmDelete(s.ID, name));
  actions.append(remove);
  return el('tr', { dataset: { id: s.ID } },
    path, el('td', {}, formatNumber(s.Downloads ?? 0)), status, el('td', {}, formatFileSize(s.FileSize)), actions);
}

// Draws the list into the table body, changing only the cells that differ
// from what is on screen: progress ticks several times a second must not
// rebuild the rows (a focused button would lose its focus) or move them.
function drawRows(body, list) {
  const rows = new Map([...body.children].map((r) => [r.dataset.id, r]));
  let before = body.firstElementChild;
  for (const share of list) {
    const fresh = row(share);
    let current = rows.get(share.ID);
    rows.delete(share.ID);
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
  return [icon(ICONS.document), el('p', { className: 'title' }, t('No transfers yet')),
    el('p', { className: 'sub' }, t('Your previous file transfers will appear here'))];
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
    showEmpty([el('p', { className: 'error' }, t('Error loading transfers'))]);
    return;
  }
  if (mine < drawn) return;
  drawn = mine;
  shown = new Map((list ?? []).map((share) => [share.ID, share]));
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
  const header = el('tr', {}, ...[t('File Path'), t('Downloads'), t('Status'), t('Size'), t('Actions')].map((h) => el('th', {}, h)));
  const table = el('table', { id: 'transfers-list', hidden: true },
    el('thead', {}, header), el('tbody', { id: 'transfers-table-body' }));
  const card = el('div', { className: 'card' },
    el('div', { id: 'transfers-loading', className: 'spinner', role: 'status' }),
    el('div', { id: 'transfers-empty', hidden: true }, ...emptyContent()),
    table);
  main.append(el('div', { className: 'view view-previous' }, el('h1', {}, t('Your Transfers')), card,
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
