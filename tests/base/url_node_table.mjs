// Prints how Node's built-in URL parses each input below, as the JSON fixture
// url_node_cases.json that url_test.cpp compares the program's parser with.
// Regenerate with: node tests/base/url_node_table.mjs > tests/base/url_node_cases.json
const inputs = [
  // Origins as the website capture and the local web server compute them.
  "https://example.com",
  "HTTPS://EXAMPLE.COM:443/a/../b?x=1#f",
  "http://example.com:80/",
  "http://example.com:8080",
  "https://example.com:0443/",
  "http://localhost:5011",
  "http://127.0.0.1:5011/api/invoke?x=1",
  "ftp://example.com:21/file",
  "ws://example.com:80/chat",
  "wss://example.com:443/",
  "http://EXAMPLE.com./",
  "http://.example.com/",
  "http://a..b/",
  // Credentials in the authority.
  "https://user:pass@example.com/",
  "https://user@example.com",
  "https://:pass@example.com",
  "https://user:@example.com",
  "https://a@b@example.com/",
  "https://example.com:443@evil.com/",
  "https://evil.com\\@example.com/",
  "https://us%20er:p%40ss@example.com/",
  // Internationalised names.
  "http://m\u00fcnchen.de/stra\u00dfe",
  "https://\u4f8b\u5b50.\u6d4b\u8bd5/\u8def\u5f84?\u67e5\u8be2=\u503c#\u7247\u6bb5",
  "http://xn--mnchen-3ya.de",
  "http://fa\u00df.de/",
  "http://\u2167.example/",
  "http://a\u00adb.com/",
  "https://\u{1f431}.example/",
  "http://EX%41MPLE.com/",
  "http://\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45\u3002com/",
  // IP addresses.
  "http://[::1]:5011/",
  "http://[2001:db8:0:0:1:0:0:1]/",
  "http://[2001:DB8::0:1]:443/",
  "http://[::ffff:192.168.0.1]/",
  "http://[0:0:0:0:0:0:0:0]",
  "http://[1:0:0:2:0:0:0:3]/",
  "http://0x7f.1/",
  "http://127.1",
  "http://2130706433/",
  "http://0177.0.0.1/",
  "http://192.168.1.1./",
  "http://1.2.3.4.5/",
  "http://256.0.0.1/",
  "http://0x100000000/",
  "http://1.2.3.09/",
  "http://foo.0x/",
  // Stripping, backslashes and dot segments.
  "  http://example.com/\t\n  ",
  "http://exa\tmple.com/pa\nth",
  "http:example.com",
  "http:/\\example.com/",
  "https://example.com/a/./b/../../c/%2e%2E/d",
  "https://example.com/a b?c d#e f",
  "https://example.com/\"<>`{}|^?'\"<>`#\"<>`",
  "https://example.com/\u00e9?\u00e9#\u00e9",
  "http://x.com#a#b",
  // Queries as the credential check reads them.
  "https://example.com/?a=1&b=2&a=3",
  "https://example.com/?key=abc",
  "https://example.com/?api%5Fkey=1",
  "https://example.com/?q=a+b&r=%E4%B8%AD",
  "https://example.com/?&&=x&y&=&z=",
  "https://example.com/?%zz=1&%E4=2",
  "https://example.com/?TOKEN=1",
  "https://example.com/?a=b=c",
  "https://example.com/?",
  // Files and other schemes.
  "file:///C:/dir/../x",
  "file://localhost/etc/passwd",
  "file:///home/user",
  "file://server/share/x",
  "mailto:someone@example.com",
  "javascript:alert(1)",
  "data:text/plain,hi there",
  "vaultwarden://item/123",
  "foo://bar/baz?x#y",
  "blob:https://example.com/uuid",
  "blob:ftp://example.com/uuid",
  // Failures.
  "http://",
  "https://",
  "http://:80",
  "http://a:65536",
  "http://a:b",
  "http://exa mple.com",
  "http://[::1",
  "http://[::1]x/",
  "http://%zz.com/",
  "http://a<b/",
  "http://user@/",
  "not a url",
  "",
  "//example.com",
  "/path",
];

const rows = inputs.map((input) => {
  let url;
  try {
    url = new URL(input);
  } catch {
    return { input, failure: true };
  }
  return {
    input,
    href: url.href,
    origin: url.origin,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    host: url.host,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    searchParams: [...url.searchParams],
  };
});
process.stdout.write(JSON.stringify(rows, null, 2) + "\n");
