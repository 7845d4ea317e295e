// The window tests' page: reports every answer on the console (the window
// under test copies it to standard output) and on the page itself.
const bridge = window.vellamorBridge;
const out = document.getElementById('log');
const report = (...parts) => {
  const text = parts.join(' ');
  console.log(`page: ${text}`);
  const line = document.createElement('p');
  line.textContent = text;
  out.append(line);
};
const call = (command, args) =>
  bridge.invoke(command, args).then(
    (value) => report(command, 'resolved', JSON.stringify(value)),
    (error) => report(command, 'rejected', typeof error, error),
  );

report('loaded', location.href, 'bridge', bridge ? 'present' : 'absent', 'secure', String(window.isSecureContext));
if (bridge) {
  bridge.listen('nivar-quick-capture', (e) => report('event', e.event, JSON.stringify(e.payload)));
  call('vault_status');
  call('quick_capture_status');
  call('Vault_status');
  call('set_idle_minutes', { minutes: 5.5 });
  // Anything but the command channel is refused by the content policy.
  fetch('https://example.com/').then(
    () => report('fetch', 'allowed'),
    () => report('fetch', 'refused'),
  );
  // The window runs a call sent in slices only when each of them is in, in
  // its place, and each is UTF-8 text; otherwise it refuses the call with its
  // own text.
  const channel = window.webkit.messageHandlers.vellamor;
  const slice = (id, index, body) =>
    fetch(`ipc://localhost/slice/${id}/${index}`, { method: 'POST', body }).then(
      async (r) => (r.ok ? 'taken' : `refused:${await r.text()}`),
      () => 'failed',
    );
  const finish = (id, slices) =>
    channel.postMessage({ command: 'vault_status', args: '}', id, slices }).then(
      () => 'taken',
      (e) => `refused:${e?.message ?? e}`,
    );
  (async () => {
    const whole = [await slice('s-1', 0, '{'), await finish('s-1', 1)];
    const misplaced = [await slice('s-2', 1, '{'), await finish('s-2', 1)];
    const notText = [await slice('s-3', 0, new Uint8Array([0x7b, 0xff]))];
    report('slices', [...whole, ...misplaced, ...notText].join(' '));
  })();
  document.getElementById('web-open').onclick = () => call('web_open');
  document.getElementById('switch-off').onclick = () => call('set_quick_capture_enabled', { enabled: false });
  document.getElementById('switch-on').onclick = () => call('set_quick_capture_enabled', { enabled: true });
  // A file the user picks, as the page gets it: its length in characters and
  // the SHA-256 of its UTF-8 bytes.
  const sha256 = async (text) =>
    Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text))), (b) =>
      b.toString(16).padStart(2, '0'),
    ).join('');
  const read = async () => {
    const text = await bridge.invoke('read_import_file');
    report('read', text.length, await sha256(text));
    return text;
  };
  document.getElementById('read').onclick = () => read().catch((e) => report('read', 'rejected', e));
  // The picked backup sent back whole, as the settings' restore sends it,
  // with every share of it the window said it took, and whether the page
  // stayed free to run a timer between them.
  document.getElementById('restore').onclick = async () => {
    try {
      const payload = await read();
      let ticks = 0;
      const ticker = setInterval(() => (ticks += 1), 0);
      const heard = [];
      const snapshot = await bridge.invoke('import_backup', { payload, password: 'window restore 2026' }, (sent, total) =>
        heard.push(`${sent}/${total}@${ticks}`),
      );
      clearInterval(ticker);
      report('sent', heard.join(' '));
      report('restored', 'captures', snapshot.captures.length, 'revision', snapshot.revision);
      // Arguments whose JSON text is long without a long string member go
      // in slices too: here the text's emoji start at an odd place, so a cut
      // at a whole number of KiB would fall inside one of them.
      const text = `${'😀'.repeat(1500)}澄页`;
      let filler = 'x'.repeat(2001);
      if (JSON.stringify({ filler, text }).indexOf('😀') % 2 === 0) filler += 'x';
      const after = await bridge.invoke('begin_text_capture', { filler, text });
      const kept = after.captures.some((c) => c.rawText === text);
      report('sliced', kept ? 'intact' : 'spoiled', JSON.stringify({ filler, text }).length);
      // The memory loaded twice unchanged is the one value the first load
      // gave; after the bridge forgets (a lock), and after a change, it is
      // parsed afresh.
      const first = await bridge.invoke('load_snapshot');
      const again = await bridge.invoke('load_snapshot');
      bridge.forget();
      const forgotten = await bridge.invoke('load_snapshot');
      const changed = await bridge.invoke('begin_text_capture', { text: '再存一条' });
      const reused =
        again === first &&
        forgotten !== again &&
        JSON.stringify(forgotten) === JSON.stringify(first) &&
        changed.captures.length === first.captures.length + 1;
      report('reused', reused ? 'once' : 'wrongly', JSON.stringify(first).length);
      // A long text member whose slice ends where an emoji begins, with
      // Chinese after it: each slice goes as its own UTF-8 bytes.
      const edge = `${'x'.repeat(4095)}😀${'澄页'.repeat(1000)}😀`;
      const withEdge = await bridge.invoke('begin_text_capture', { text: edge });
      const stored = withEdge.captures.find((c) => c.rawText.startsWith('xxx'));
      report('edge', stored?.rawText === edge ? 'intact' : 'spoiled', edge.length);
      // A long answer the page fetches, then a short one: they settle in the
      // order of the calls, and the long one whole.
      const order = [];
      const long = bridge.invoke('load_snapshot').then((value) => {
        order.push(`long:${value.captures.length}`);
        return value;
      });
      const short = bridge.invoke('vault_status').then(() => order.push('short'));
      await Promise.all([long, short]);
      report('order', order.join(','), withEdge.captures.length);
      await changes();
      // Arguments as a recipe over the last long answer, which the window
      // holds too once the page has run its last piece (a task later). The
      // text of a capture, taken from the answer's own bytes with new text
      // around it, is stored as that text; the arguments given for sending
      // whole say something else, so a call sent whole shows.
      const key = '"rawText":"';
      // `head`, the first `units` of the first capture's text in the held
      // answer (all of it when none), and `tail`, as a recipe: whether the
      // text stored is exactly that.
      const viaRecipe = async (head, units, tail) => {
        await new Promise((resolve) => setTimeout(resolve, 100));
        const held = bridge.held();
        const from = held.text.indexOf(key) + key.length;
        const to = units === undefined ? held.text.indexOf('"', from) : from + units;
        const expected = `${head}${JSON.parse(held.text.slice(from - 1, to) + '"')}${tail}`;
        const answer = await bridge.invokeFrom('begin_text_capture', { text: 'sent whole' }, {
          held: held.id,
          parts: [`{"text":"${head}`, [from, to], `${tail}"}`],
        });
        return answer.captures.some((c) => c.rawText === expected);
      };
      const rebuilt = [
        await viaRecipe('新😀\u2028', undefined, ' 尾'),
        // A recipe longer than a slice goes in slices too.
        await viaRecipe('', 13, `${'z'.repeat(5000)}😀`),
      ];
      report('recipe', rebuilt.every(Boolean) ? 'rebuilt' : `not rebuilt ${rebuilt}`);
      // Recipes sent as they are: one naming an answer the window does not
      // hold runs nothing and asks for the arguments whole; one that is not
      // well formed is refused.
      await new Promise((resolve) => setTimeout(resolve, 100));
      const now = bridge.held();
      const raw = (args, name, n) =>
        channel.postMessage({ command: 'begin_text_capture', args, id: `r-${n}`, held: name }).then(
          (reply) => (reply === false ? 'whole' : `taken:${reply}`),
          (e) => `refused:${e?.message ?? e}`,
        );
      const outcomes = [
        await raw('14\n{"text":"陈旧的"}', 'gone', 1),
        await raw(`0,${now.text.length},1,0\n`, now.id, 2),
        await raw(`0,0,${now.text.length + 1},0\n`, now.id, 3),
        await raw('1\n😀', now.id, 4),
        await raw('2,0\n{}', now.id, 5),
      ];
      bridge.forget();
      outcomes.push(await raw('14\n{"text":"忘了的"}', now.id, 6));
      report('recipes', outcomes.join(' '));
      const unheld = await bridge.invoke('load_snapshot');
      const ran = unheld.captures.filter((c) => c.rawText === '陈旧的' || c.rawText === '忘了的').length;
      report('unheld', ran === 0 ? 'ran nothing' : `ran ${ran}`);
      await bridge.invoke('import_backup', { payload, password: 'window restore 2026' });
      report('restore', 'done');
      // The page reloaded while the window's copy of its held answer stays:
      // the first long answer after it is still right.
      await bridge.invoke('load_snapshot');
      history.replaceState(null, '', '#reloaded');
      location.reload();
    } catch (e) {
      report('restore', 'rejected', e);
    }
  };
}
// Long answers against the one the page holds: each must reach the page as
// the value the same answer handed whole gives, whether the window sent it
// as its changes against the held one or whole. A whole answer is the
// memory loaded after the bridge forgot what it held.
async function changes() {
  const whole = async () => {
    bridge.forget();
    return bridge.invoke('load_snapshot');
  };
  const save = (memory) => bridge.invoke('save_snapshot', { snapshot: memory });
  // Each capture's text through `change(text, index, count)`.
  const texts = (memory, change) => ({
    ...memory,
    captures: memory.captures.map((c, i) => ({ ...c, rawText: change(c.rawText, i, memory.captures.length) })),
  });
  // Chinese, an emoji (a surrogate pair in the window's text) and a record
  // boundary's bytes inside a text, so that a cut falls beside them.
  const edge = '澄页😀},{😀页';
  const cases = [
    ['equal', () => bridge.invoke('load_snapshot')],
    ['added', () => bridge.invoke('begin_text_capture', { text: `新的一条 ${edge}` })],
    ['middle', (m) => save(texts(m, (t, i, n) => (i === n >> 1 ? `${t}改` : t)))],
    ['first', (m) => save(texts(m, (t, i) => (i === 0 ? `改${t}` : t)))],
    ['last', (m) => save(texts(m, (t, i, n) => (i === n - 1 ? `${t}改` : t)))],
    ['edges', (m) => save(texts(m, (t, i) => (i === 1 ? `${edge}${t}${edge}` : t)))],
    ['removed', (m) => save({ ...m, captures: m.captures.filter((_, i) => i !== 1) })],
    ['all', (m) => save(texts(m, (t) => `${t}全`))],
    // The page forgets the answer it holds right after taking it, while the
    // next answer, already on its way, goes against it.
    [
      'forgotten',
      (m) => {
        const first = bridge.invoke('load_snapshot').then((v) => {
          bridge.forget();
          return v;
        });
        const second = save(texts(m, (t, i) => (i === 0 ? `${t}忘` : t)));
        return first.then(() => second);
      },
    ],
    // The page forgets the answer it holds while the next one, sent as
    // changes against it, waits for the page's thread: the page cannot join
    // them and gets the whole answer.
    [
      'refused',
      async () => {
        // The window hears first that the page holds the answer before.
        await new Promise((resolve) => setTimeout(resolve, 100));
        const next = bridge.invoke('load_snapshot');
        const until = performance.now() + 1500;
        while (performance.now() < until);
        bridge.forget();
        return next;
      },
    ],
  ];
  const results = [];
  let held = await whole();
  for (const [name, change] of cases) {
    try {
      const got = await change(held);
      const fresh = await whole();
      const same = JSON.stringify(got) === JSON.stringify(fresh);
      results.push(`${name}:${!same ? 'differs' : name === 'equal' && got !== held ? 'parsed' : 'same'}`);
      held = fresh;
    } catch (e) {
      results.push(`${name}:rejected:${e}`);
    }
  }
  report('changes', results.join(' '));
}
if (bridge && location.hash === '#reloaded') {
  history.replaceState(null, '', location.pathname);
  (async () => {
    const first = await bridge.invoke('load_snapshot');
    bridge.forget();
    const again = await bridge.invoke('load_snapshot');
    report('reloaded', JSON.stringify(first) === JSON.stringify(again) ? 'same' : 'differs');
  })().catch((e) => report('reloaded', 'rejected', e));
}

document.getElementById('leave').onclick = () => {
  location = 'https://example.com/';
  setTimeout(() => report('after leaving', location.href), 1000);
};
