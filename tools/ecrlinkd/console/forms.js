// What a form checks before anything is sent: amounts as the browser's language writes
// them, whole numbers, ranges and named values from the profile, and texts the register
// can hold (Windows-1251, no control characters, no ';', which separates fields on the
// line). Each check gives the value to send, or a message naming the field.
import { say } from "./core.js";

// The characters of bytes 0x80 to 0xFF of Windows-1251, as the service maps them;
// below 0x80 the code page is ASCII.
const Cp1251Upper = new Set(
  "\u0402\u0403\u201A\u0453\u201E\u2026\u2020\u2021\u20AC\u2030\u0409\u2039\u040A\u040C\u040B\u040F" +
  "\u0452\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u0098\u2122\u0459\u203A\u045A\u045C\u045B\u045F" +
  "\u00A0\u040E\u045E\u0408\u00A4\u0490\u00A6\u00A7\u0401\u00A9\u0404\u00AB\u00AC\u00AD\u00AE\u0407" +
  "\u00B0\u00B1\u0406\u0456\u0491\u00B5\u00B6\u00B7\u0451\u2116\u0454\u00BB\u0458\u0405\u0455\u0457" +
  Array.from({ length: 64 }, (_, i) => String.fromCharCode(0x410 + i)).join(""));

const Int32 = { min: -2147483648, max: 2147483647 };

// The decimal sign of the browser's language, and whether a point may stand for it too
// (not where the point groups thousands, as in German: there "1.234" is not 1.234).
function decimalSigns() {
  const parts = new Intl.NumberFormat(navigator.languages).formatToParts(12345.6);
  const decimal = parts.find((p) => p.type === "decimal")?.value ?? ".";
  const group = parts.find((p) => p.type === "group")?.value ?? ",";
  const signs = [decimal];
  if (decimal !== "." && group !== ".") signs.push(".");
  return signs;
}

// An amount the way a person writes it here, shown back in a message.
function amountExample(value = 4.2, decimals = 2) {
  return new Intl.NumberFormat(navigator.languages, { minimumFractionDigits: decimals, useGrouping: false }).format(value);
}

function fail(label, message) {
  return { error: label + ": " + message };
}

function inRange(label, value, p, unitText) {
  if (p?.min !== undefined && value < p.min) return fail(label, "at least " + p.min + unitText);
  if (p?.max !== undefined && value > p.max) return fail(label, "at most " + p.max + unitText);
  return null;
}

// An amount typed with the browser's decimal sign (or a point where that cannot be
// mistaken) as the exact decimal text, e.g. "4,20" → "4.20" in Russian.
export function readDecimal(raw, label, p = {}) {
  const text = raw.trim();
  if (!text) return fail(label, "must be given");
  const signs = decimalSigns();
  const match = /^([+-]?)(\d+)(?:(\D)(\d+))?$/.exec(text);
  if (!match || (match[3] !== undefined && !signs.includes(match[3]))) {
    return fail(label, "\u00ab" + text + "\u00bb is not an amount; write it as " + amountExample(4.2, Math.min(p.decimals ?? 2, 2) || 2));
  }
  const [, sign, whole, , fraction = ""] = match;
  const decimals = p.decimals ?? 3;
  if (fraction.length > decimals) return fail(label, "at most " + decimals + " decimals");
  const canonical = sign + whole + (fraction ? "." + fraction : "");
  const bad = inRange(label, Number(canonical), p, "");
  return bad ?? { value: canonical };
}

export function readAmount(raw, label, p = {}) {
  const r = readDecimal(raw, label, p);
  return r.error ? r : { value: Number(r.value) };
}

export function readInteger(raw, label, p = {}) {
  const text = raw.trim();
  if (!text) return fail(label, "must be given");
  if (!/^[+-]?\d+$/.test(text)) return fail(label, "\u00ab" + text + "\u00bb is not a whole number");
  const value = Number(text);
  const bad = inRange(label, value, { min: p.min ?? Int32.min, max: p.max ?? Int32.max }, "");
  if (bad) return bad;
  if (p.values && !(String(value) in p.values)) return fail(label, "not one of " + Object.keys(p.values).join(", "));
  return { value };
}

// The first character the register cannot take, described for a person.
function badCharacter(text) {
  for (const c of text) {
    const code = c.codePointAt(0);
    if (code < 0x20) return "a control character (U+" + code.toString(16).toUpperCase().padStart(4, "0") + ")";
    if (c === ";") return "\u00ab;\u00bb, which separates the fields on the line";
    if (code >= 0x80 && !Cp1251Upper.has(c)) return "\u00ab" + c + "\u00bb, which the register's code page (Windows-1251) cannot hold";
  }
  return null;
}

export function readText(raw, label, p = {}) {
  const bad = badCharacter(raw);
  if (bad) return fail(label, "has " + bad);
  const length = [...raw].length;
  if (p.min !== undefined && length < p.min) return fail(label, "at least " + p.min + " characters");
  if (p.max !== undefined && length > p.max) return fail(label, "at most " + p.max + " characters");
  return { value: raw };
}

// A parameter's value from its field: `kind` is the catalogue's (text, integer, amount),
// `p` what the profile says of it (label, unit, min, max, decimals, values).
export function readParameter(kind, raw, label, p = {}) {
  if (kind === "integer") return readInteger(raw, label, p);
  if (kind === "amount") return readAmount(raw, label, p);
  return readText(raw, label, p);
}

export function paramLabel(name, p) {
  if (!p) return name;
  return say(p.label, name) + (p.unit ? " (" + say(p.unit) + ")" : "");
}

// `{"now": FORMAT}` of a profile's arguments: this computer's local time, strftime style.
function formatNow(format, when = new Date()) {
  const two = (n) => String(n).padStart(2, "0");
  const fields = {
    d: two(when.getDate()), m: two(when.getMonth() + 1), y: two(when.getFullYear() % 100),
    Y: String(when.getFullYear()), H: two(when.getHours()), M: two(when.getMinutes()), S: two(when.getSeconds()),
  };
  return format.replace(/%([dmyYHMS%])/g, (_, f) => (f === "%" ? "%" : fields[f]));
}

// A profile's fixed arguments, each `{"now": FORMAT}` written from this computer's clock.
export function filledArgs(args, now = new Date()) {
  const out = {};
  for (const [name, value] of Object.entries(args ?? {})) {
    out[name] = value !== null && typeof value === "object" && "now" in value ? formatNow(value.now, now) : value;
  }
  return out;
}

// A date and time as the register wrote them (in `dateFormat`, `timeFormat`), as a
// local Date; null when they do not fit.
export function parseRegisterTime(date, dateFormat, time, timeFormat) {
  const got = {};
  for (const [text, format] of [[date, dateFormat], [time, timeFormat]]) {
    const names = [];
    const pattern = format.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/%([dmyYHMS])/g, (_, f) => {
      names.push(f);
      return f === "Y" ? "(\\d{4})" : "(\\d{1,2})";
    });
    const m = new RegExp("^" + pattern + "$").exec(String(text ?? "").trim());
    if (!m) return null;
    names.forEach((n, i) => { got[n] = Number(m[i + 1]); });
  }
  const year = got.Y ?? (got.y !== undefined ? 2000 + got.y : new Date().getFullYear());
  return new Date(year, (got.m ?? 1) - 1, got.d ?? 1, got.H ?? 0, got.M ?? 0, got.S ?? 0);
}
