// The add view: the drop area and the plus button.
import { call, logInfo } from '../bridge.js';
import { el } from '../dialogs.js';
import { t } from '../i18n.js';

export function buildAddView(main) {
  const button = el('button', { type: 'button', id: 'selectFileBtn', className: 'btn btn-primary btn-circle',
    'aria-label': t('Select a file to share') }, '+');
  const caption = el('p', { className: 'add-caption' },
    t('Drag your file here or use the'), el('span', { className: 'plus-dot' }, '+'), t('to select a local file'));
  const card = el('div', { className: 'card' },
    el('div', { id: 'droparea', dataset: { dropTarget: '' } }), button, caption);
  main.append(el('div', { className: 'view view-add' }, el('h1', {}, t('Add Transfer')), card));

  button.addEventListener('click', () => {
    call('OpenFileSelector').catch((e) => logInfo(`Error selecting file: ${e.message}`));
  });
}
