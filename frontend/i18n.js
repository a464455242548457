// A page in its reader's language, for the app's page and the download page
// (whose copy in service/page is a link to this file); each page hands in
// its own catalogs. Texts are written in English in the code and looked up,
// by that English text, in the catalog of the language the browser, or the
// desktop for the app, prefers; English is what a text without a
// translation shows. Placeholders are named in braces, as in "Receiving
// {name}…". Numbers, sizes and dates follow the same language.
// The page's language and its catalog; set once as the page starts.
let lang = 'en';
let catalog = {};

// The first of the browser's languages that has a catalog (or is English),
// matched by its primary subtag ("de-AT" is German); English when none is.
export function chooseLanguage(catalogs, preferred = navigator.languages || [navigator.language]) {
  for (const tag of preferred) {
    const primary = String(tag || '').toLowerCase().split('-')[0];
    if (primary === 'en' || Object.hasOwn(catalogs, primary)) return primary;
  }
  return 'en';
}

// `catalogs` holds the page's catalogs by language.
export function useLanguage(language, catalogs) {
  lang = Object.hasOwn(catalogs, language) ? language : 'en';
  catalog = catalogs[lang] ?? {};
  document.documentElement.lang = lang;
}

export function language() {
  return lang;
}

function fill(text, params) {
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
}

// A text in the page's language.
export function t(text, params = {}) {
  const translated = catalog[text];
  return fill(typeof translated === 'string' ? translated : text, params);
}

// A text that depends on a count: `one` and `other` are the English forms;
// a catalog holds the forms its language's plural rules name. {count} is
// the count as the language writes numbers.
export function tn(one, other, count, params = {}) {
  const forms = catalog[one];
  const text = forms && typeof forms === 'object'
    ? forms[new Intl.PluralRules(lang).select(count)] ?? forms.other
    : count === 1 ? one : other;
  return fill(text, { count: formatNumber(count), ...params });
}

// An error whose message is a text of the catalogs: `message` is its
// English (for logs and the console), describe() says it in the page's
// language.
export class TranslatableError extends Error {
  constructor(text, params = {}) {
    super(fill(text, params));
    this.text = text;
    this.params = params;
  }
}

// What an error says, in the page's language where the catalogs have it.
export function describe(error) {
  return error instanceof TranslatableError ? t(error.text, error.params) : t(String(error?.message ?? error));
}

// Marks a text for translation where it is written, to be shown later
// through t() (an error's message, say).
export const N_ = (text) => text;

// A number format is costly to make, and the download's progress line
// writes a few numbers ten times a second: one per language and options.
const numberFormats = new Map();

export function formatNumber(value, options = {}) {
  const key = `${lang} ${JSON.stringify(options)}`;
  let format = numberFormats.get(key);
  if (!format) numberFormats.set(key, (format = new Intl.NumberFormat(lang, options)));
  return format.format(value);
}

export function formatDate(date) {
  return new Intl.DateTimeFormat(lang, { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

// Puts the page's own texts (elements marked data-i18n, and the title) in
// the page's language.
export function translatePage() {
  for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = t(node.textContent.trim());
  document.title = t(document.title);
}
