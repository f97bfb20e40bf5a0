"""A small HTTP server for the request tests: it records every request
that arrives and answers a few fixed routes with raw header lines, so that
the tests control exactly what the client has to parse.

Routes:
  /text      200, two Set-Cookie headers, a Date, an empty-valued header,
             a header written without a blank after its colon, and the
             body "one\\r\\ntwo\\nthree"
  /redirect  302 to /text
  /loop      302 to itself (the client gives up)
  /missing   404 with a short body
  /binary    200 with the bytes 00 01 FE FF
  /echo      200, the body "ok"; what arrived is in `requests`
"""
import http.server
import ssl
import struct
import threading
import zlib

TEXT_BODY = b'one\r\ntwo\nthree'


def tiny_png():
    """A 3x1 red RGB image."""
    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data
                + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))
    rows = b'\x00' + b'\xff\x00\x00' * 3
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 3, 1, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def answer(self, status, reason, headers, body):
        lines = ['HTTP/1.1 %d %s' % (status, reason)] + headers
        lines.append('Content-Length: %d' % len(body))
        head = '\r\n'.join(lines).encode('latin-1') + b'\r\n\r\n'
        self.wfile.write(head + (b'' if self.command == 'HEAD' else body))
        self.wfile.flush()

    def handle_any(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else b''
        self.server.requests.append({
            'method': self.command,
            'path': self.path,
            'headers': [(k, v) for k, v in self.headers.items()],
            'body': body,
        })
        path = self.path.split('?')[0]
        if path == '/text':
            self.answer(200, 'OK', [
                'Set-Cookie: a=1; Path=/',
                'Set-Cookie: b=2',
                'Date: Mon, 14 Dec 2026 10:11:12 GMT',
                'X-Empty:',
                'X-Tight:value',
                'Content-Type: text/plain; charset=utf-8',
            ], TEXT_BODY)
        elif path == '/redirect':
            self.answer(302, 'Found', ['Location: /text', 'X-Hop: first'], b'moved')
        elif path == '/loop':
            self.answer(302, 'Found', ['Location: /loop'], b'')
        elif path == '/missing':
            self.answer(404, 'Not Found', ['Content-Type: text/plain'], b'not here')
        elif path == '/png':
            self.answer(200, 'OK', ['Content-Type: image/png'], tiny_png())
        elif path == '/typed':
            self.answer(200, 'OK', ['Content-Type: application/x-test; charset=utf-8'], b'1 2')
        elif path == '/script':
            self.answer(200, 'OK', ['Content-Type: text/plain'], b'Kiv [Title: "remote"] reduce [system/script/header/title system/script/path]')
        elif path == '/code':
            self.answer(200, 'OK', ['Content-Type: text/plain'], b'[a b] 3')
        elif path == '/binary':
            self.answer(200, 'OK', ['Content-Type: application/octet-stream'], b'\x00\x01\xfe\xff')
        else:
            self.answer(200, 'OK', ['Content-Type: text/plain'], b'ok')

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped connections are expected


class Server:
    """One server on 127.0.0.1 on a free port, served from a thread until
    stop(). With [certificate] and [key] it speaks HTTPS."""

    def __init__(self, certificate=None, key=None):
        self.httpd = QuietServer(('127.0.0.1', 0), Handler)
        self.httpd.requests = []
        scheme = 'http'
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certificate, key)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            scheme = 'https'
        self.url = '%s://127.0.0.1:%d' % (scheme, self.httpd.server_address[1])
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def requests(self):
        return self.httpd.requests

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
