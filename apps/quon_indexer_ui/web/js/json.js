// A strict JSON checker that says where the text goes wrong (line and column), for the editor.
// Only the position matters here; JSON.parse builds the value once the text passes.

export function parseJson(text) {
  let i = 0;
  const fail = (msg, at = i) => {
    let line = 1, col = 1;
    for (let k = 0; k < at && k < text.length; k++) {
      if (text[k] === '\n') { line++; col = 1; } else col++;
    }
    throw new SyntaxError(`Line ${line}, column ${col}: ${msg}`);
  };
  const ws = () => { while (i < text.length && ' \t\n\r'.includes(text[i])) i++; };
  const describe = () => (i >= text.length ? 'the end of the text' : `“${text[i]}”`);
  const value = (depth) => {
    if (depth > 128) fail('nested too deeply');
    ws();
    const c = text[i];
    if (c === '{' || c === '[') {
      const close = c === '{' ? '}' : ']';
      i++; ws();
      if (text[i] === close) { i++; return; }
      for (;;) {
        if (c === '{') {
          ws();
          if (text[i] !== '"') fail(`expected a member name in double quotes, found ${describe()}`);
          string();
          ws();
          if (text[i] !== ':') fail(`expected “:” after the member name, found ${describe()}`);
          i++;
        }
        value(depth + 1);
        ws();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === close) { i++; return; }
        fail(`expected “,” or “${close}”, found ${describe()}`);
      }
    }
    if (c === '"') return string();
    if (c === '-' || (c >= '0' && c <= '9')) return number();
    for (const word of ['true', 'false', 'null']) {
      if (text.startsWith(word, i)) { i += word.length; return; }
    }
    fail(`expected a value, found ${describe()}`);
  };
  const string = () => {
    i++;
    while (i < text.length) {
      const c = text[i];
      if (c === '"') { i++; return; }
      if (c === '\\') {
        const e = text[i + 1];
        if (e === 'u') {
          if (!/^[0-9a-fA-F]{4}$/.test(text.slice(i + 2, i + 6))) fail('“\\u” needs four hex digits', i);
          i += 6;
          continue;
        }
        if (e === undefined || !'"\\/bfnrt'.includes(e)) fail('unknown escape in a string', i);
        i += 2;
        continue;
      }
      if (c < ' ') fail(c === '\n' ? 'a line break inside a string (write \\n)' : 'a control character inside a string');
      i++;
    }
    fail('the string is not closed');
  };
  const number = () => {
    const m = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(i));
    if (!m) fail('not a number');
    i += m[0].length;
  };
  value(0);
  ws();
  if (i < text.length) fail(`unexpected ${describe()} after the value`);
  return JSON.parse(text);
}
