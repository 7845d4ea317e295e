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
  document.getElementById('web-open').onclick = () => call('web_open');
  document.getElementById('switch-off').onclick = () => call('set_quick_capture_enabled', { enabled: false });
  document.getElementById('switch-on').onclick = () => call('set_quick_capture_enabled', { enabled: true });
}
document.getElementById('leave').onclick = () => {
  location = 'https://example.com/';
  setTimeout(() => report('after leaving', location.href), 1000);
};
