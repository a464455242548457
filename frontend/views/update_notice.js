// Update notices: cards at the bottom right that survive view changes.
import { call } from '../bridge.js';
import { el } from '../dialogs.js';
import { t } from '../i18n.js';

export function showUpdateNotice(record) {
  console.log('Update available:', record);
  // One notice a release, however often it is announced.
  const release = `${record?.appVersion ?? ''} ${record?.appReleaseDate ?? ''}`;
  if ([...document.querySelectorAll('.update-notification')].some((n) => n.dataset.release === release)) return;
  const notice = el('div', { className: 'update-notification', dataset: { release } });
  const download = el('button', { type: 'button', className: 'download' }, t('Download Update'));
  const later = el('button', { type: 'button', className: 'later' }, t('Later'));
  notice.append(
    el('h2', {}, t('New Version Available')),
    el('p', {}, t('Ottersend {version} has been released ({date}).',
      { version: String(record?.appVersion ?? ''), date: String(record?.appReleaseDate ?? '') })),
    el('div', { className: 'buttons' }, download, later),
  );
  download.addEventListener('click', () => {
    call('OpenUpdateURL').catch(() => {});
    notice.remove();
  });
  later.addEventListener('click', () => notice.remove());
  document.body.append(notice);
}
