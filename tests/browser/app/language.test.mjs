// The real desktop app speaks its desktop's language: the web view takes the
// system locale, and the page its catalog, numbers and dates.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { savedShare, startAppWithShares, startLocalService, tempDir, waitFor } from '../helpers.mjs';

const ID = '3f2e1d0c-9b8a-4765-a432-10fedcba9876';
let dir;
let signal;

before(async () => {
  dir = tempDir();
  signal = await startLocalService(dir.path);
  writeFileSync(join(dir.path, 'photos.zip'), Buffer.alloc(1536 * 1024, 1));
});

after(async () => {
  await signal?.stop();
  dir?.remove();
});

// What each view shows, per locale: the add view's heading and the "+"
// button's name, the list's headings, a share's downloads, time left, size
// and share button, the link dialog's title and the support view's update button.
const cases = [
  ['de_DE.UTF-8', 'de', ['Übertragung hinzufügen', 'Eine Datei zum Freigeben auswählen'],
    ['Dateipfad', 'Downloads', 'Status', 'Größe', 'Aktionen'], ['1.234', 'noch 72\u00a0h', '2 MB', 'Link zu photos.zip teilen'],
    'Link zu photos.zip', 'Nach Updates suchen'],
  ['fr_FR.UTF-8', 'fr', ['Ajouter un transfert', 'Choisir un fichier à partager'],
    ['Chemin du fichier', 'Téléchargements', 'État', 'Taille', 'Actions'], ['1\u202f234', '72\u00a0h restantes', '2 Mo', 'Partager le lien de photos.zip'],
    'Lien vers photos.zip', 'Rechercher des mises à jour'],
  ['es_ES.UTF-8', 'es', ['Añadir transferencia', 'Seleccionar un archivo para compartir'],
    ['Ruta del archivo', 'Descargas', 'Estado', 'Tamaño', 'Acciones'], ['1234', 'quedan 72\u00a0h', '2 MB', 'Compartir el enlace de photos.zip'],
    'Enlace a photos.zip', 'Buscar actualizaciones'],
  ['C.UTF-8', 'en', ['Add Transfer', 'Select a file to share'],
    ['File Path', 'Downloads', 'Status', 'Size', 'Actions'], ['1,234', '72h\u00a0left', '2 MB', 'Share link of photos.zip'],
    'Link to photos.zip', 'Check for Updates'],
];

for (const [locale, lang, add, headings, row, title, check] of cases) {
  test(`in ${locale} the app's views are in ${lang}`, async () => {
    const share = savedShare(ID, join(dir.path, 'photos.zip'), 1536 * 1024,
      { timeOutUTC: new Date(Date.now() + 71.8 * 3600e3).toISOString(), downloads: 1234 });
    const { app } = await startAppWithShares(join(dir.path, lang), [share], { env: { LANG: locale, LC_ALL: '', LANGUAGE: '' } });
    try {
      const { page } = app;
      assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
      assert.deepEqual(await page.evaluate(() => [document.querySelector('h1').textContent,
        document.getElementById('selectFileBtn').getAttribute('aria-label')]), add);
      // The restored share has no checksum yet: the list shows its time
      // left once it is prepared.
      await waitFor(async () => (await app.call('GetAllTransfers'))[0]?.DownloadStatus === 'Available');
      await page.click('#previous-transfers-btn', { force: true });
      await page.waitForFunction(() => document.querySelector('#transfers-table-body .share-btn'));
      assert.deepEqual(await page.$$eval('#transfers-list th', (ths) => ths.map((th) => th.textContent)), headings);
      const out = process.env.OTTERSEND_SCREENSHOTS;
      if (out && lang !== 'en') await page.screenshot({ path: join(out, `transfers-list-${lang}.png`) });
      assert.deepEqual(await page.evaluate(() => {
        const cells = document.querySelector('#transfers-table-body tr').children;
        return [cells[1].textContent, cells[2].textContent, cells[3].textContent, cells[4].querySelector('.share-btn').getAttribute('aria-label')];
      }), row);
      await page.click('.share-btn', { force: true });
      await page.waitForFunction(() => document.querySelector('#qrcode img'));
      assert.equal(await page.evaluate(() => document.getElementById('transferModalTitle').textContent), title);
      await page.click('#closeModalBtn', { force: true });
      await page.click('#support-btn', { force: true });
      assert.equal(await page.evaluate(() => document.getElementById('check-for-updates').textContent), check);
      // The build date, which the app gives in English, in the language too.
      const { buildDate } = await app.call('GetVersionInfo');
      // Both lines say "Loading…" until the version info is in.
      await page.waitForFunction(() => document.getElementById('app-build-date').textContent !== document.getElementById('app-version').textContent);
      const shown = await page.evaluate(() => document.getElementById('app-build-date').textContent);
      const months = new Intl.DateTimeFormat(lang, { month: 'long' }).format(new Date(buildDate));
      if (lang === 'en') assert.equal(shown, buildDate);
      else assert.ok(shown.includes(months) && shown !== buildDate, `${lang}: ${shown}`);
    } finally {
      await app.stop();
    }
  });
}
