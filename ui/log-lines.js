// The arithmetic of the log viewer. A retry loop can write the same sentence thousands of times,
// so consecutive lines with the same message (time stamps ignored) fold into one entry with a
// count and a time range. Pure: no DOM, no IPC, no clock.

const LINE = /^(\d\d:\d\d:\d\d)[ \t]+([\s\S]*)$/;
const ERROR_WORDS =
  /\b(?:fail|failed|failure|error|could ?(?:not|n['\u2019]t)|can['\u2019]t|cannot|refused|denied|timed out|unreadable|expired|not reach)\b/i;
// A countdown that changes from line to line must not keep repeats apart.
const COUNTDOWN = /\(\s*retry(?:ing)? in \d+ ?s\)|retrying in \d+ ?s/gi;

export function parseLine(line) {
  const text = line === null || line === undefined ? '' : String(line);
  const m = LINE.exec(text);
  return m ? { time: m[1], text: m[2] } : { time: null, text };
}

export function isErrorText(text) {
  return ERROR_WORDS.test(String(text || ''));
}

function keyOf(text) {
  return text.replace(COUNTDOWN, '').trim();
}

function readLine(line) {
  const { time, text } = parseLine(line);
  return { time, text, key: keyOf(text), error: isErrorText(text) };
}

// Lines oldest first in, entries oldest first out. `memo`, when given, is a Map from a line to
// its reading that the caller keeps between calls: the log moves by a line or two per poll, so
// almost every line was read before.
export function collapse(lines, memo) {
  const entries = [];
  let prev = null;
  for (const line of lines || []) {
    let read = memo && memo.get(line);
    if (!read) {
      read = readLine(line);
      if (memo) memo.set(line, read);
    }
    const { time, text, key } = read;
    if (prev && prev.key === key) {
      prev.count += 1;
      if (time) prev.last = time;
      prev.text = text;
      continue;
    }
    prev = { text, key, count: 1, first: time, last: time, error: read.error };
    entries.push(prev);
  }
  return entries;
}

export function visibleEntries(entries, { errorsOnly = false, limit = 400 } = {}) {
  const kept = errorsOnly ? entries.filter((e) => e.error) : entries;
  const total = kept.length;
  const hidden = Math.max(0, total - limit);
  return { shown: kept.slice(hidden), total, hidden };
}

export function repeatWords(entry) {
  if (!entry || entry.count < 2) return '';
  return `\u00d7${entry.count}` + (entry.last ? ` \u00b7 last ${entry.last}` : '');
}

export function rangeWords(entry) {
  if (!entry || entry.count < 2) return '';
  const span = entry.first && entry.last && entry.first !== entry.last
    ? `, ${entry.first}\u2013${entry.last}` : '';
  return `${entry.count} times${span}`;
}

export function copyText(lines) {
  return (lines || []).join('\n');
}
