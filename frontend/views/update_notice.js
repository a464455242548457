// Update notices: cards at the bottom right that survive view changes.
import { call } from '../bridge.js';
import { el } from '../dialogs.js';

export function showUpdateNotice(record) {
  console.log('Update available:', record);
  const notice = el('div', { className: 'update-notification' });
  const download = el('button', { type: 'button', className: 'download' }, 'Download Update');
  const later = el('button', { type: 'button', className: 'later' }, 'Later');
  notice.append(
    el('h3', {}, 'New Version Available'),
    el('p', {}, 'A new version of Ottersend has been released (', String(record?.appReleaseDate ?? ''), ').'),
    el('div', { className: 'buttons' }, download, later),
  );
  download.addEventListener('click', () => {
    call('OpenUpdateURL').catch(() => {});
    notice.remove();
  });
  later.addEventListener('click', () => notice.remove());
  document.body.append(notice);
}
