"""What the HTTP benchmarks share: loopback ports, a throwaway nginx as the reference server
(access log on; one worker per core the run may use under a master process, or one process
alone, which starts without forking) and `wrk` figures."""
import os
import re
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10.0):
    end = time.time() + seconds
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def write_nginx_conf(work, root, port, single=False):
    """nginx's configuration in `work`, serving the folder `root` on 127.0.0.1:`port`; one
    worker per core this process may run on (its affinity, as `taskset` sets it: nginx's "auto"
    counts every online core) under a master process, or with `single` one process that serves
    alone."""
    conf = os.path.join(work, "nginx.conf")
    user = "user root;\n" if os.geteuid() == 0 else ""
    workers = len(os.sched_getaffinity(0))
    processes = "master_process off;\nworker_processes 1;" if single else f"worker_processes {workers};"
    with open(conf, "w") as f:
        f.write(f"""{user}{processes}
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log {work}/access.log;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  default_type text/plain;
  keepalive_requests 1000000;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    return conf


def spawn_nginx(conf, work):
    return subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def start_nginx(work, root, single=False):
    """nginx serving `root`, once it accepts connections; returns the process and its port."""
    port = free_port()
    proc = spawn_nginx(write_nginx_conf(work, root, port, single), work)
    if not wait_port(port):
        proc.terminate()
        raise SystemExit("nginx did not start")
    return proc, port


def wrk(url, conns, secs):
    """Requests per second, p99 in ms and the count of failed replies."""
    out = subprocess.run(["wrk", f"-t{min(4, conns)}", f"-c{conns}", f"-d{secs}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, float(p99.group(1)) * scale, int(errors.group(1)) if errors else 0
