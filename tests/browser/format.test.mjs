import assert from 'node:assert/strict';
import { test } from 'node:test';
import { formatFileSize as appSize } from '../../frontend/format.js';
import { formatETA, formatFileSize, formatPercent, formatSpeed } from '../../service/page/format.js';

test('download page formatters', () => {
  const cases = [
    [formatSpeed(5.5 * 1024 * 1024), '6 MB/s'],
    [formatSpeed(1536), '2 KB/s'],
    [formatPercent(1, 3), '33%'],
    [formatPercent(0, 0), '100%'],
    [formatETA(30, 1), '30 s left'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('the page and the app show a file size alike', () => {
  for (const bytes of [0, 1, 1023, 1536, 1.5 * 1024 ** 2, 2.25 * 1024 ** 3, 1.25 * 1024 ** 4])
    assert.equal(formatFileSize(bytes), appSize(bytes), `${bytes}`);
  assert.equal(formatFileSize(1536), '2 KB');
});

test('in German, French and Spanish the page writes numbers, sizes and times its reader\'s way', async () => {
  const { useLanguage, tn, formatDate } = await import('../../service/page/i18n.js');
  const { CATALOGS } = await import('../../service/page/catalogs.js');
  globalThis.document ??= { documentElement: {} };
  const cases = {
    de: ['1,25 TB', '2,3 GB', /^33\s%$/, 'noch 1 h 5 min', /^18\.12\.2026, \d\d:\d\d$/, 'Sekunde geantwortet', 'Sekunden geantwortet'],
    fr: ['1,25 To', '2,3 Go', /^33\s%$/, '1 h 5 min restantes', /^18 déc\. 2026/, 'en 1 seconde', 'en 60 secondes'],
    es: ['1,25 TB', '2,3 GB', /^33\s%$/, 'quedan 1 h 5 min', /^18 dic 2026/, 'en 1 segundo', 'en 60 segundos'],
  };
  const answered = (n) => tn('The sender did not answer within {count} second. Their Ottersend app may be closed or offline.',
    'The sender did not answer within {count} seconds. Their Ottersend app may be closed or offline.', n);
  try {
    for (const [lang, [tib, gib, percent, eta, date, one, other]] of Object.entries(cases)) {
      useLanguage(lang, CATALOGS);
      assert.equal(globalThis.document.documentElement.lang, lang);
      assert.equal(formatFileSize(1.25 * 1024 ** 4), tib, lang);
      assert.equal(formatFileSize(2.25 * 1024 ** 3), gib, lang);
      assert.match(formatPercent(1, 3), percent, lang);
      assert.equal(formatETA(3900, 1), eta, lang);
      assert.match(formatDate(new Date(2026, 11, 18, 9, 30)), date, lang);
      assert.ok(answered(1).includes(one), `${lang}: ${answered(1)}`);
      assert.ok(answered(60).includes(other), `${lang}: ${answered(60)}`);
    }
  } finally {
    useLanguage('en', CATALOGS);
  }
  assert.equal(answered(60), 'The sender did not answer within 60 seconds. Their Ottersend app may be closed or offline.');
});

// Every text a page shows goes through its catalogs: each text marked in
// the code (t, tn, N_), each marked element of the page and each size unit
// has its translation in every language, with the same placeholders, and
// counted texts have every plural form the language needs; no catalog
// holds a text the page no longer has.
test('every text of the download page and of the app is in every catalog', async () => {
  const { readFileSync, readdirSync } = await import('node:fs');
  const { UNITS } = await import('../../frontend/size.js');
  const literal = /'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)"/g;
  const unescape = (text) => text.replace(/\\u([0-9a-fA-F]{4})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)))
    .replace(/\\(.)/g, '$1');
  const pages = [
    { dir: '../../service/page/', title: true, often: ['Ready to download.', 'Download complete: {name}. Checksum verified.'] },
    { dir: '../../frontend/', title: false, often: ['Your Transfers', '{hours}h\u00a0left', 'Add'] },
  ];
  for (const { dir: path, title, often } of pages) {
    const dir = new URL(path, import.meta.url);
    const { CATALOGS } = await import(new URL('catalogs.js', dir));
    const marked = new Set(UNITS);
    const sources = readdirSync(dir, { recursive: true }).filter((n) => n.endsWith('.js') && n !== 'catalogs.js');
    for (const f of sources) {
      const src = readFileSync(new URL(f, dir), 'utf8').replace(/^\s*\/\/.*$/gm, '');
      for (const m of src.matchAll(/\b(?:t|tn|N_)\(\s*((?:(?:'(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*")\s*\+?\s*)+)/g))
        marked.add([...m[1].matchAll(literal)].map((p) => unescape(p[1] ?? p[2])).join(''));
    }
    const html = readFileSync(new URL('index.html', dir), 'utf8');
    for (const m of html.matchAll(/<(\w+)[^>]*\bdata-i18n\b[^>]*>([^<]*)</g)) marked.add(m[2].trim());
    if (title) marked.add(/<title>([^<]*)<\/title>/.exec(html)[1]);
    assert.ok(marked.size > 40, `${path}: found only ${marked.size} texts`);
    // Sanity: what the page says most often is among them.
    for (const text of often) assert.ok(marked.has(text), `${path}: ${text}`);

    const holes = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const [lang, catalog] of Object.entries(CATALOGS)) {
      const categories = new Intl.PluralRules(lang).resolvedOptions().pluralCategories;
      for (const text of marked) {
        const entry = catalog[text];
        assert.ok(entry !== undefined, `${path} ${lang} lacks "${text}"`);
        const forms = typeof entry === 'string' ? [entry] : categories.map((c) => entry[c]);
        for (const form of forms) {
          assert.ok(typeof form === 'string' && form.length > 0, `${lang}: a plural form of "${text}" is missing`);
          assert.deepEqual(holes(form).filter((h) => h !== 'count'), holes(text).filter((h) => h !== 'count'),
            `${path} ${lang}: placeholders of "${text}"`);
        }
      }
      for (const text of Object.keys(catalog)) assert.ok(marked.has(text), `${path} ${lang} holds "${text}", which the page no longer has`);
    }
  }
});
