// Writes tests/fixtures/url/oracle.json: each case's input, optional base and
// what Node's WHATWG `URL` makes of it. Run with `node tools/url-oracle/generate.mjs`
// whenever the case list changes; the tests read only the committed file.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', '..', 'tests', 'fixtures', 'url', 'oracle.json');

// Left out on purpose: labels that break the IDNA Bidi rule (Node 20 lets some
// through although the standard asks for CheckBidi), ".." against a base
// without host whose path it empties (Node drops the final empty segment),
// "^" in a path and a space ending an opaque path before "?" or "#" (the
// standard now encodes both, Node 20 does not); tests/unit/url covers those.
const absolute = [
  // ordinary addresses and their parts
  'https://example.com', 'https://example.com/', 'HTTPS://EXAMPLE.COM/A/B?C#D', 'http://example.com:80/',
  'https://example.com:443/x', 'http://example.com:8080/x', 'https://example.com:0/', 'https://example.com:65535/',
  'https://example.com:65536/', 'https://example.com:/', 'http://example.com:08080/', 'http://a:b@example.com/',
  'http://a@example.com/', 'http://:@example.com/', 'http://:pw@example.com/', 'http://a:b:c@example.com/',
  'http://a@b@example.com/', 'http://us er:p w@example.com/', 'http://ü:ö@example.com/', 'http://a%40b@example.com/',
  'ws://example.com/chat', 'wss://example.com:443/', 'wss://example.com:80/', 'ftp://example.com:21/f', 'ftp://u@example.com/',
  '  https://example.com/  ', '\t\nhttps://exa\tmple.com/p\na\rth', '\u0000\u001fhttp://example.com/\u0001',
  'https://example.com/path with spaces', 'https://example.com/a"b<c>d`e{f}g|h', 'https://example.com/é?é#é',
  'https://example.com/?q=a b&c="d"\'e\'<>', 'wss://example.com/?\'', 'https://example.com/#a b"c<d>e`f',
  'https://example.com/%zz%2', 'https://example.com/%41%2f%2F', 'https://example.com/?', 'https://example.com/#',
  'https://example.com/?#', 'https://example.com?a', 'https://example.com#a', 'https://example.com/\u{1F600}',
  // dot segments and backslashes
  'https://example.com/a/./b/../c', 'https://example.com/a/%2e/b/%2E%2e/c', 'https://example.com/a/.%2E/b',
  'https://example.com/../../x', 'https://example.com/a/..', 'https://example.com/a/.', 'https://example.com/a/..?q',
  'https://example.com/a/.#f', 'https://example.com/..%2f', 'https:\\\\example.com\\a\\b', 'https:/example.com/',
  'https:example.com/', 'https:///example.com/', 'https:////example.com///', 'http:/\\/\\example.com',
  'https://example.com\\x', 'https://example.com/a\\..\\b',
  // hosts: case, IDNA, percent-encoding, forbidden code points
  'https://EXAMPLE.com/', 'https://exa%41mple.com/', 'https://ex%2eample.com/', 'https://münchen.de/',
  'https://MÜNCHEN.DE/', 'https://faß.de/', 'https://xn--mnchen-3ya.de/', 'https://☃.net/', 'https://例え.テスト/',
  'https://ex\u3002com/', 'https://ex\uFF0Ecom/', 'https://a..b/', 'https://-a-.com/', 'https://ab--c.com/',
  'https://a_b.com/', 'https://a*b.com/', 'https://example.com./', 'https://xn--/', 'https://xn--a.com/',
  'https://%C2%AD/', 'https://\u00AD/', 'https://a\u200Db.com/', 'https://%E2%98%83.net/', 'https://%ff.com/',
  'https://ex ample.com/', 'https://ex<ample.com/', 'https://ex>ample.com/', 'https://ex^ample.com/',
  'https://ex|ample.com/', 'https://ex%ample.com/', 'https://ex%25ample.com/', 'https://ex%00ample.com/',
  'https://ex%20ample.com/', 'https://ex\u007Fample.com/', 'https://[', 'https://]/', 'https://ex]ample.com/',
  'https://\u05D0\u05D1.com/', 'https://localhost/',
  'https://LOCALHOST:8080/', 'https://.', 'https://../', 'https://a.b.c.d.e.f.g.h/',
  'https://' + 'a'.repeat(70) + '.com/', 'https://' + 'ab.'.repeat(100) + 'com/',
  // IPv4
  'http://192.168.0.1/', 'http://192.168.0.257/', 'http://0x7f.1/', 'http://0x7F000001/', 'http://2130706433/',
  'http://017700000001/', 'http://127.1/', 'http://127.0.1/', 'http://1.2.3.4.5/', 'http://1.2.3.4./',
  'http://1.2.3.4../', 'http://foo.09/', 'http://foo.0x/', 'http://foo.0x4/', 'http://09.1/', 'http://0x.0x.0/',
  'http://4294967295/', 'http://4294967296/', 'http://256.256.256.256/', 'http://1.256/', 'http://1.16777216/',
  'http://0x100000000/', 'http://999999999999999999999/', 'http://1.2.3.08/', 'http://%30x7f.1/', 'http://0.0.0.0/',
  'http://１２７.0.0.1/', 'http://foo.1a/', 'http://1.2.3.4.example/', 'http://example.123/',
  // IPv6
  'http://[::1]/', 'http://[::]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:0:0:0:0:0:0:8]/', 'http://[1:0:0:2:0:0:0:3]/',
  'http://[0:0:1:0:0:0:0:0]/', 'http://[1::]/', 'http://[::1:2]/', 'http://[1:2::3:4]/', 'http://[::ffff:192.168.0.1]/',
  'http://[::127.0.0.1]/', 'http://[FFFF::ABCD]:8080/', 'http://[1:2:3:4:5:6:7:8:9]/', 'http://[1:2:3:4:5:6:7]/',
  'http://[::1::]/', 'http://[:1]/', 'http://[1:]/', 'http://[12345::]/', 'http://[::1.2.3]/', 'http://[::1.2.3.4.5]/',
  'http://[::01.2.3.4]/', 'http://[::1.2.3.256]/', 'http://[1:2:3:4:5:6:7:1.2.3.4]/', 'http://[1:2:3:4:5:6:1.2.3.4]/',
  'http://[::1]x/', 'http://[::1]:x/', 'http://[::1%25eth0]/', 'http://[g::]/', 'http://[::1]:65535/',
  'http://[0:0:0:0:0:0:0:0]/', 'http://[1:0:0:2::3:0]/',
  // empty hosts and ports
  'http://', 'http:///', 'http://:80/', 'http://user@/', 'http://user:pw@/', 'http://@/', 'http://?x', 'http://#x',
  'http://a:8a/', 'http://a:-1/', 'http://a:1.5/', 'http://a:99999/', 'http://a:0080/', 'http://a: 80/',
  'ws://a:80/', 'ws://a:443/', 'ftp://a:21/', 'ftp://a:80/',
  // file URLs
  'file:///etc/passwd', 'file://localhost/etc', 'file://LOCALHOST/x', 'file://host/share/x', 'file:/x', 'file:x',
  'file:', 'file://', 'file:///', 'file:///C:/x', 'file:///C|/x', 'file://C:/x', 'file:///C:/../..', 'file:/C|/x',
  'file:C:/x', 'file:\\\\server\\share', 'file://ex%41mple/x', 'file://[::1]/x', 'file://1.2.3/x', 'file://a b/',
  'file:///a/../../b', 'file:?q', 'file:#f', 'FILE:///X', 'file://user@host/', 'file://host:80/',
  // other schemes
  'mailto:someone@example.com', 'data:text/plain,hello world', 'data:,a b?c d#e f', 'javascript:alert(1)',
  'JavaScript:void(0)', 'blob:https://example.com/uuid', 'blob:http://example.com:8080/x', 'blob:ftp://x/y',
  'blob:null/x', 'urn:isbn:0451450523', 'sc://host/path', 'sc://HOST/Path', 'sc://ho st/', 'sc://h%41st/',
  'sc://ü/', 'sc://[::1]/', 'sc://[x]/', 'sc://host:99/', 'sc://host:999999/', 'sc://:/', 'sc://@/', 'sc:///x',
  'sc://', 'sc:', 'sc:/x/../y', 'sc:x/../y', 'sc:/.//x', 'sc:\\x', 'sc://h\\x', 'sc:x y\u0001z', 'a+b-c.d:x',
  'a1:x', '1a:x', '+a:x', 'about:blank', 'tel:+33 1 23', 'x:', 'sc://a/b?c d\'e', 'steam://run/12345',
  'com.epicgames.launcher://apps/x', 'h\u00e9:x', 'sc://ex%ample/', 'sc://a<b/', 'sc://a^b/', 'sc://a|b/',
  // relative without base
  '', ' ', '/path', '//example.com/', 'example.com', '?q', '#f', '../x', 'http', ':x', 'é:x',
];

const baseA = 'https://user:pw@example.com:8443/dir/sub/page.html?q=1#frag';
const relative = [
  ['', baseA], ['#new', baseA], ['?new', baseA], ['x', baseA], ['./x', baseA], ['../x', baseA], ['../../../../x', baseA],
  ['/abs', baseA], ['//other.org/p', baseA], ['\\\\other.org\\p', baseA], ['/\\other.org', baseA], ['\\x', baseA],
  ['https:other', baseA], ['https:/other', baseA], ['http:other', baseA], ['HTTPS:..', baseA], ['..', baseA],
  ['.', baseA], ['?', baseA], ['#', baseA], ['%2e%2e/x', baseA], ['x?y#z', baseA], ['icon.svg', baseA],
  ['/favicon.ico', baseA], ['  /favicon.ico ', baseA], ['data:image/png;base64,AAAA', baseA], ['javascript:x', baseA],
  ['mailto:x', baseA], ['//[::1]:99/', baseA], ['///x', baseA], ['https://', baseA], ['//', baseA], ['/..', baseA],
  ['a b/c d', baseA], ['é', baseA], ['//ex ample/', baseA], ['//:80/', baseA], ['//h:x/', baseA], ['i?a&amp;b', baseA],
  ['/favicon.ico', 'http://example.com/a?b#c'], ['manifest.json', 'https://example.com/app/'],
  ['icons/192.png', 'https://cdn.example.com/app/manifest.webmanifest'], ['../i.png', 'https://a.com/x/y/z'],
  ['x', 'https://a.com'], ['x', 'file:///C:/dir/f'], ['/x', 'file:///C:/dir/f'], ['..', 'file:///C:/'],
  ['D:/y', 'file:///C:/dir/f'], ['//host/x', 'file:///a'], ['x', 'file://host/a/b'], ['?q', 'file:///a/b'],
  ['#f', 'mailto:x@y'], ['x', 'mailto:x@y'], ['x', 'sc://h/a/b'], ['/x', 'sc://h/a/b'], ['//k/x', 'sc://h/a/b'],
  ['?q', 'sc://h/a?b'], ['sc:x', 'sc://h/a'], ['sc:/x', 'sc://h/a'], ['x', 'sc:/a/b'],
  ['ws:x', 'wss://h/a'], ['wss:x', 'wss://h/a/b'], ['http://x/', 'sc:opaque'], ['', 'data:text/plain,x'],
  ['#', 'javascript:void(0)'], ['\u0000x', 'https://a.com/'], ['\tx\ny', 'https://a.com/'],
];

function describe(input, base) {
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    return {
      href: u.href, origin: u.origin, protocol: u.protocol, username: u.username, password: u.password,
      hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    };
  } catch {
    return { failure: true };
  }
}

const cases = [
  ...absolute.map((input) => ({ input, ...describe(input) })),
  ...relative.map(([input, base]) => ({ input, base, ...describe(input, base) })),
];
writeFileSync(out, JSON.stringify({ generator: `node ${process.version}`, cases }, null, 1) + '\n');
console.log(`${cases.length} cases written to ${out}`);
