// The page in the receiver's language. Texts are written in English in the
// code and looked up, by that English text, in the catalog of the language
// the browser prefers (catalogs.js); English is what a text without a
// translation shows. Placeholders are named in braces, as in
// "Receiving {name}…". Numbers, sizes and dates follow the same language.
import { CATALOGS } from './catalogs.js';

export const LANGUAGES = ['en', ...Object.keys(CATALOGS)];

let lang = 'en';
let catalog = {};

// The first of the browser's languages that the page speaks, matched by its
// primary subtag ("de-AT" is German); English when none is.
export function chooseLanguage(preferred = navigator.languages || [navigator.language]) {
  for (const tag of preferred) {
    const primary = String(tag || '').toLowerCase().split('-')[0];
    if (LANGUAGES.includes(primary)) return primary;
  }
  return 'en';
}

export function useLanguage(language) {
  lang = LANGUAGES.includes(language) ? language : 'en';
  catalog = CATALOGS[lang] ?? {};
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

// Marks a text for translation where it is written, to be shown later
// through t() (an error's message, say).
export const N_ = (text) => text;

export function formatNumber(value, options = {}) {
  return new Intl.NumberFormat(lang, options).format(value);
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
