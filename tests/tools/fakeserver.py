"""What every loopback fake in this folder shares: a threaded HTTP server on 127.0.0.1 and a
free port, optionally behind TLS, that prints "PORT <n>" as its first output line."""

import http.server
import ssl
import sys
import threading


def add_tls_arguments(parser, client_ca=False):
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    if client_ca:
        parser.add_argument("--client-ca", help="require a client certificate from this CA")


def tls_context(args):
    """The server context the parsed arguments ask for, or None for plain HTTP."""
    if not args.tls_cert:
        return None
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.tls_cert, args.tls_key)
    if getattr(args, "client_ca", None):
        tls.verify_mode = ssl.CERT_REQUIRED
        tls.load_verify_locations(args.client_ca)
    return tls


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler, tls):
        super().__init__(("127.0.0.1", 0), handler)
        self.tls = tls

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stalled client stalls only itself.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def start(server):
    """Prints the port and serves on a thread of its own."""
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def serve_until_stdin_closes(server):
    start(server)
    sys.stdin.read()  # the test closes our standard input to stop us
