#!/usr/bin/env node
// Writes a trimmed Font Awesome sheet and its two fonts for the control panel:
//   node fontawesome-subset.cjs --page dashboard.html [--allow icons-used.txt] --out-dir DIR
// DIR/fontawesome.css gets the base rules of .fa/.fas/.far/.fa-solid/.fa-regular,
// the @font-face rules for the solid and regular fonts (woff2 only), and the
// rules of the fa-* classes that the page names (plus those in the allow-list,
// for icons the page script adds at run time). DIR/webfonts/ gets the two fonts.
// The whole sheet is ~84 KB; the page uses a few dozen icons.
// Output depends only on the inputs, so a rebuild is byte-identical.
'use strict';

const fs = require('fs');
const path = require('path');

const BASE_CLASSES = ['fa', 'fas', 'far', 'fa-solid', 'fa-regular'];
const FONTS = ['fa-solid-900', 'fa-regular-400'];

function usage(msg) {
  process.stderr.write(`fontawesome-subset: ${msg}\n` +
    'usage: fontawesome-subset.cjs --page FILE [--allow FILE] --out-dir DIR\n');
  process.exit(2);
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (!['--page', '--allow', '--out-dir'].includes(key) || value === undefined) {
      usage(`bad argument ${JSON.stringify(key)}`);
    }
    args[key.slice(2)] = value;
  }
  if (!args.page || !args['out-dir']) usage('--page and --out-dir are required');
  return args;
}

// ---- A small CSS reader: enough for Font Awesome's own sheets (rules,
// @media and @keyframes blocks, @font-face, comments, quoted strings). ----

function stripComments(css) {
  let out = '';
  let i = 0;
  while (i < css.length) {
    const c = css[i];
    if (c === '"' || c === "'") {
      const end = stringEnd(css, i);
      out += css.slice(i, end);
      i = end;
    } else if (c === '/' && css[i + 1] === '*') {
      const end = css.indexOf('*/', i + 2);
      if (end < 0) throw new Error('unterminated comment');
      i = end + 2;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

// Index just past the string that starts at i (a quote), honouring escapes.
function stringEnd(s, i) {
  const quote = s[i];
  let j = i + 1;
  while (j < s.length && s[j] !== quote) j += s[j] === '\\' ? 2 : 1;
  if (j >= s.length) throw new Error('unterminated string');
  return j + 1;
}

// Parses a comment-free block body into nodes:
//   { prelude, body }      a rule or an at-rule with declarations
//   { prelude, children }  an at-rule holding rules (@media, @keyframes)
function parseBlock(css) {
  const nodes = [];
  let i = 0;
  while (i < css.length) {
    while (i < css.length && /\s/.test(css[i])) i++;
    if (i >= css.length) break;
    let j = i;
    while (j < css.length && css[j] !== '{') {
      if (css[j] === '"' || css[j] === "'") j = stringEnd(css, j);
      else if (css[j] === ';' || css[j] === '}') throw new Error(`unexpected ${css[j]} near ${css.slice(i, j + 20)}`);
      else j++;
    }
    if (j >= css.length) throw new Error(`missing { after ${css.slice(i, i + 40)}`);
    const prelude = css.slice(i, j).trim();
    const open = j;
    let depth = 0;
    let k = open;
    for (; k < css.length; k++) {
      const c = css[k];
      if (c === '"' || c === "'") { k = stringEnd(css, k) - 1; continue; }
      if (c === '{') depth++;
      else if (c === '}' && --depth === 0) break;
    }
    if (k >= css.length) throw new Error(`missing } for ${prelude}`);
    const inner = css.slice(open + 1, k);
    if (/^@(media|supports|keyframes)\b/.test(prelude)) {
      nodes.push({ prelude, children: parseBlock(inner) });
    } else {
      nodes.push({ prelude, body: inner });
    }
    i = k + 1;
  }
  return nodes;
}

// Splits at top-level separators (outside strings and parentheses).
function splitTop(s, sep) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === '"' || c === "'") { i = stringEnd(s, i) - 1; continue; }
    if (c === '(') depth++;
    else if (c === ')') depth--;
    else if (c === sep && depth === 0) { parts.push(s.slice(start, i)); start = i + 1; }
  }
  parts.push(s.slice(start));
  return parts.map((p) => p.trim()).filter((p) => p !== '');
}

// Collapses runs of white space outside strings.
function squeeze(s) {
  let out = '';
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === '"' || c === "'") {
      const end = stringEnd(s, i);
      out += s.slice(i, end);
      i = end - 1;
    } else if (/\s/.test(c)) {
      if (!out.endsWith(' ')) out += ' ';
    } else {
      out += c;
    }
  }
  return out.trim();
}

function declarations(body) {
  return splitTop(body, ';').map((d) => {
    const colon = d.indexOf(':');
    if (colon < 0) throw new Error(`bad declaration ${d}`);
    return { prop: d.slice(0, colon).trim(), value: squeeze(d.slice(colon + 1)) };
  });
}

function classesOf(selector) {
  return [...selector.matchAll(/\.([A-Za-z0-9_-]+)/g)].map((m) => m[1]);
}

// ---- What the page asks for ----

// fa-* names in the page; the look-behind skips words that merely end in "fa-".
function scanPage(text) {
  const names = new Set();
  for (const m of text.matchAll(/(?<![A-Za-z0-9_-])fa-[a-z0-9-]*[a-z0-9]/g)) names.add(m[0]);
  return names;
}

// One class per line, with or without the fa- prefix; # starts a comment.
function readAllowList(text) {
  const names = new Set();
  for (const raw of text.split('\n')) {
    const line = raw.replace(/#.*/, '').trim();
    if (!line) continue;
    for (const word of line.split(/\s+/)) {
      if (!/^[a-z0-9-]+$/.test(word)) throw new Error(`allow-list: bad class ${JSON.stringify(word)}`);
      names.add(word.startsWith('fa-') ? word : `fa-${word}`);
    }
  }
  return names;
}

// Static class attributes that pair the regular style with an icon the free
// regular font lacks: such an icon would show as an empty box.
function regularGaps(pageText, families) {
  const hasRegular = new Map();
  for (const [name, info] of Object.entries(families)) {
    const free = (info.familyStylesByLicense && info.familyStylesByLicense.free) || [];
    const regular = free.some((s) => s.family === 'classic' && s.style === 'regular');
    hasRegular.set(name, regular);
    for (const alias of (info.aliases && info.aliases.names) || []) hasRegular.set(alias, regular);
  }
  const gaps = new Set();
  for (const m of pageText.matchAll(/\bclass\s*=\s*("([^"]*)"|'([^']*)')/g)) {
    const classes = (m[2] ?? m[3]).split(/\s+/);
    if (!classes.includes('far') && !classes.includes('fa-regular')) continue;
    for (const c of classes) {
      const icon = c.startsWith('fa-') ? c.slice(3) : null;
      if (icon && hasRegular.get(icon) === false) gaps.add(c);
    }
  }
  return [...gaps].sort();
}

// ---- Selection ----

function selectSheet(nodes, wanted, known) {
  const out = [];
  for (const node of nodes) {
    if (node.children) {
      if (node.prelude.startsWith('@keyframes')) {
        out.push(node); // kept or dropped below, once the used animations are known
        continue;
      }
      const kept = selectSheet(node.children, wanted, known);
      if (kept.length) out.push({ prelude: node.prelude, children: kept });
      continue;
    }
    if (node.prelude.startsWith('@font-face')) {
      const decls = declarations(node.body);
      const src = decls.find((d) => d.prop === 'src');
      const font = src && FONTS.find((f) => src.value.includes(`/${f}.`));
      if (!font) continue;
      src.value = `url("webfonts/${font}.woff2") format("woff2")`;
      out.push({ prelude: '@font-face', decls });
      continue;
    }
    if (node.prelude.startsWith('@')) throw new Error(`unexpected at-rule ${node.prelude}`);
    const selectors = splitTop(node.prelude, ',').map(squeeze);
    for (const s of selectors) for (const c of classesOf(s)) known.add(c);
    const keep = selectors.filter((s) => classesOf(s).every((c) => wanted.has(c)));
    if (keep.length) out.push({ prelude: keep.join(','), decls: declarations(node.body) });
  }
  return out;
}

function usedAnimations(nodes, names = new Set()) {
  for (const node of nodes) {
    if (node.children && !node.prelude.startsWith('@keyframes')) usedAnimations(node.children, names);
    for (const d of node.decls || []) {
      if (d.prop === 'animation-name' || d.prop === 'animation') {
        for (const word of d.value.split(/[\s,]+/)) names.add(word);
      }
    }
  }
  return names;
}

function serialize(nodes, animations) {
  let out = '';
  for (const node of nodes) {
    if (node.children) {
      if (node.prelude.startsWith('@keyframes')) {
        const name = node.prelude.split(/\s+/)[1];
        if (!animations.has(name)) continue;
        out += `${squeeze(node.prelude)}{${node.children
          .map((f) => `${splitTop(f.prelude, ',').join(',')}{${declarations(f.body).map((d) => `${d.prop}:${d.value}`).join(';')}}`)
          .join('')}}\n`;
      } else {
        out += `${squeeze(node.prelude)}{\n${serialize(node.children, animations)}}\n`;
      }
      continue;
    }
    out += `${node.prelude}{${node.decls.map((d) => `${d.prop}:${d.value}`).join(';')}}\n`;
  }
  return out;
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const faDir = path.dirname(require.resolve('@fortawesome/fontawesome-free/package.json', { paths: [path.join(__dirname, '..')] }));
  const version = require(path.join(faDir, 'package.json')).version;

  const pageText = fs.readFileSync(args.page, 'utf8');
  const fromPage = scanPage(pageText);
  const fromAllow = args.allow && fs.existsSync(args.allow) ? readAllowList(fs.readFileSync(args.allow, 'utf8')) : new Set();
  const wanted = new Set([...BASE_CLASSES, ...fromPage, ...fromAllow]);

  // Font Awesome's banner (version, licences, copyright) is kept verbatim.
  const mainCss = fs.readFileSync(path.join(faDir, 'css', 'fontawesome.css'), 'utf8');
  const banner = mainCss.match(/^\/\*![\s\S]*?\*\//);
  if (!banner) throw new Error('no licence banner in fontawesome.css');

  const known = new Set();
  const selected = [];
  for (const file of ['fontawesome.css', 'regular.css', 'solid.css']) {
    const css = fs.readFileSync(path.join(faDir, 'css', file), 'utf8');
    selected.push(...selectSheet(parseBlock(stripComments(css)), wanted, known));
  }
  const fontFaces = selected.filter((n) => n.prelude === '@font-face').length;
  if (fontFaces !== FONTS.length) throw new Error(`expected ${FONTS.length} @font-face rules, found ${fontFaces}`);

  const notices = [];
  const unknown = [...wanted].filter((c) => !known.has(c)).sort();
  if (unknown.length) notices.push(`not Font Awesome ${version} classes (no rule written): ${unknown.join(' ')}`);
  const families = JSON.parse(fs.readFileSync(path.join(faDir, 'metadata', 'icon-families.json'), 'utf8'));
  const gaps = regularGaps(pageText, families);
  if (gaps.length) notices.push(`no regular style in Font Awesome Free, these show empty with far/fa-regular: ${gaps.join(' ')}`);
  for (const n of notices) process.stderr.write(`fontawesome-subset: warning: ${n}\n`);

  const icons = [...wanted].filter((c) => known.has(c) && !BASE_CLASSES.includes(c)).sort();
  const header = `${banner[0]}\n/* Trimmed by web/tools/fontawesome-subset.cjs to the base rules, the solid and regular fonts${
    icons.length ? ` and: ${icons.join(' ')}` : ''} */\n`;
  const css = header + serialize(selected, usedAnimations(selected));

  const outDir = args['out-dir'];
  fs.mkdirSync(path.join(outDir, 'webfonts'), { recursive: true });
  fs.writeFileSync(path.join(outDir, 'fontawesome.css'), css);
  for (const f of FONTS) {
    fs.copyFileSync(path.join(faDir, 'webfonts', `${f}.woff2`), path.join(outDir, 'webfonts', `${f}.woff2`));
  }
}

try {
  main();
} catch (e) {
  process.stderr.write(`fontawesome-subset: ${e.message}\n`);
  process.exit(1);
}
