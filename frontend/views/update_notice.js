// Update notices: cards at the bottom right that survive view changes.
import { call } from '../bridge.js';
import { el } from '../dialogs.js';

export function showUpdateNotice(record) {
  console.log('Update available:', record);
  // One notice a release, however often it is announced.
  const release = `${record?.appVersion ?? ''} ${record?.appReleaseDate ?? ''}`;
  if ([...document.querySelectorAll('.update-notification')].some((n) => n.dataset.release === release)) return;
  const notice = el('div', { className: 'update-notification', dataset: { release } });
  const download = el('button', { type: 'button', className: 'download' }, 'Download Update');
  const later = el('button', { type: 'button', className: 'later' }, 'Later');
  notice.append(
    el('h2', {}, 'New Version Available'),
    el('p', {}, `Ottersend ${String(record?.appVersion ?? '')} has been released (`, String(record?.appReleaseDate ?? ''), ').'),
    el('div', { className: 'buttons' }, download, later),
  );
  download.addEventListener('click', () => {
    call('OpenUpdateURL').catch(() => {});
    notice.remove();
  });
  later.addEventListener('click', () => notice.remove());
  document.body.append(notice);
}
