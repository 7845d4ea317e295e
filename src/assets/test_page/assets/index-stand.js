// Stand-in page until the real page is built: shows how it was served and
// the vault status, so the window and the local web server can be checked.
const app = document.getElementById('app');
const line = (text) => {
  const p = document.createElement('p');
  p.textContent = text;
  app.append(p);
};
const host = document.documentElement.hasAttribute('data-vellamor-host');
line(host ? '网页模式' : '桌面模式');
// The recorder worklet, as the real page loads it.
line(typeof AudioWorkletNode === 'function' ? '/nivar-recorder.worklet.js' : '');
if (host) {
  const match = /^#access=([0-9a-f]+)$/.exec(location.hash);
  if (match) {
    sessionStorage.setItem('vellamor-access', match[1]);
    history.replaceState(null, '', '/');
  }
  const token = sessionStorage.getItem('vellamor-access') ?? '';
  fetch('/api/invoke', {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ command: 'vault_status', args: {} }),
  })
    .then((r) => r.text())
    .then((t) => line(t), (e) => line(String(e)));
}
