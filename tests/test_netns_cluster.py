"""A Dask cluster across a network: the scheduler, two workers and the
command each in a network namespace of its own, joined by veth pairs to a
bridge in a fifth, reading one dataset on the shared file system. Needs
root and `ip`; run by `make test-netns-cluster` (LVDE_NETNS=1), skipped
elsewhere. Every address is inside the namespaces made here, every process
is bounded in time, and everything is torn down at the end.

Where vde2's tools and ping are there, each worker's link is delayed a few
milliseconds each way: the worker's port moves to a bridge of its own with a
tap, a hub vde_switch on that tap feeds wirefilter, and wirefilter puts the
frames out on a second tap on the main bridge. The kernel here has no
`tc netem`, so this is the way to a delay. Without them the links run
without delay (the Makefile says so in one line)."""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from process_support import end_all

pytest.importorskip("distributed")
pd = pytest.importorskip("pandas")

from lvde_replay import generate, tables  # noqa: E402

WANTED = os.environ.get("LVDE_NETNS") == "1"
pytestmark = pytest.mark.skipif(
    not WANTED or os.geteuid() != 0 or shutil.which("ip") is None,
    reason="a cluster across network namespaces needs LVDE_NETNS=1, root and ip",
)

SUBNET = "10.231.77"  # inside the namespaces made here only
ROLES = ("sched", "w1", "w2", "cli")  # .2, .3, .4, .5
DELAYED = ("w1", "w2")
DELAY = "3+1"  # wirefilter's milliseconds+jitter, each way
PR_SET_CHILD_SUBREAPER = 36
CAN_DELAY = all(shutil.which(tool) for tool in ("vde_switch", "wirefilter", "ping", "setsid"))


def ip(*args, namespace=None, check=True):
    prefix = ["ip", "netns", "exec", namespace] if namespace else []
    return subprocess.run(
        [*prefix, "ip", *args], check=check, capture_output=True, text=True, timeout=30
    )


def alive(pid):
    """Whether the process is there and not a zombie; reaps it if it is a
    zombie child of this process."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state != "Z"


def group_members(pgid):
    members = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(fields[2]) == pgid and fields[0] != "Z":
                members.append(int(entry.name))
    return members


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class Network:
    """The namespaces, their links to the bridge, their addresses; with
    `delay`, each link of DELAYED runs through vde_switch and wirefilter."""

    def __init__(self, workdir=None, delay=None):
        tag = f"lv{os.getpid() % 100000}"
        self.tag = tag
        self.switch = f"{tag}sw"
        self.spaces = {role: f"{tag}{role}" for role in ROLES}
        self.ports = {role: f"{tag}p{i}" for i, role in enumerate(ROLES)}
        self.address = {role: f"{SUBNET}.{i + 2}" for i, role in enumerate(ROLES)}
        self.workdir = Path(workdir) if workdir else None
        self.sockets = None  # short, for the sockets' path limit
        self.delay = delay
        self.pids = []  # vde_switch daemons
        self.groups = []  # the process groups of `sleep | wirefilter`

    def __enter__(self):
        try:
            ip("netns", "add", self.switch)
            ip("link", "add", "br0", "type", "bridge", namespace=self.switch)
            ip("link", "set", "br0", "up", namespace=self.switch)
            for role in ROLES:
                space, port = self.spaces[role], self.ports[role]
                ip("netns", "add", space)
                ip(
                    "link",
                    "add",
                    port,
                    "type",
                    "veth",
                    "peer",
                    "name",
                    "eth0",
                    "netns",
                    space,
                    namespace=self.switch,
                )
                ip("link", "set", port, "master", "br0", namespace=self.switch)
                ip("link", "set", port, "up", namespace=self.switch)
                ip("addr", "add", f"{self.address[role]}/24", "dev", "eth0", namespace=space)
                ip("link", "set", "eth0", "up", namespace=space)
                ip("link", "set", "lo", "up", namespace=space)
            if self.delay:
                # the daemons are orphans: reparented to this process, which
                # reaps them, so that not even a zombie is left
                ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
                self.sockets = Path(tempfile.mkdtemp(prefix="lvde-", dir="/tmp"))
                self.static_arp()
                for i, role in enumerate(ROLES):
                    if role in DELAYED:
                        self.delay_link(i, role)
        except BaseException:
            self.__exit__()
            raise
        return self

    def static_arp(self):
        """Every host knows every other's MAC: no ARP through the filters."""
        mac = {}
        for role in ROLES:
            out = ip("-o", "link", "show", "eth0", namespace=self.spaces[role]).stdout
            mac[role] = re.search(r"link/ether ([0-9a-f:]{17})", out).group(1)
        for role in ROLES:
            for other in ROLES:
                if other != role:
                    ip(
                        "neigh",
                        "replace",
                        self.address[other],
                        "lladdr",
                        mac[other],
                        "dev",
                        "eth0",
                        "nud",
                        "permanent",
                        namespace=self.spaces[role],
                    )

    def delay_link(self, i, role):
        into, out, bridge = f"{self.tag}a{i}", f"{self.tag}b{i}", f"{self.tag}d{i}"
        for tap in (into, out):
            ip("tuntap", "add", "dev", tap, "mode", "tap", namespace=self.switch)
        ip("link", "add", bridge, "type", "bridge", namespace=self.switch)
        ip("link", "set", self.ports[role], "nomaster", namespace=self.switch)
        ip("link", "set", self.ports[role], "master", bridge, namespace=self.switch)
        ip("link", "set", into, "master", bridge, namespace=self.switch)
        ip("link", "set", out, "master", "br0", namespace=self.switch)
        for device in (bridge, into, out):
            ip("link", "set", device, "up", namespace=self.switch)
        sock = self.sockets / role
        pidfile = self.workdir / f"vde-{role}.pid"
        groupfile = self.workdir / f"wirefilter-{role}.pgid"
        with open(self.workdir / f"vde-{role}.log", "w") as log:
            subprocess.run(
                ["ip", "netns", "exec", self.switch, "vde_switch", "--daemon", "--hub"]
                + ["--tap", into, "--sock", str(sock), "--pidfile", str(pidfile)],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                check=True,
                timeout=30,
            )
        assert wait_until(lambda: pidfile.exists() and pidfile.read_text().strip(), 10)
        self.pids.append(int(pidfile.read_text()))
        with open(self.workdir / f"wirefilter-{role}.log", "w") as log:
            subprocess.run(
                ["ip", "netns", "exec", self.switch, "setsid", "-f", "sh", "-c"]
                + [
                    f'echo $$ > "{groupfile}"; '
                    f'sleep infinity | wirefilter -v "{sock}:tap://{out}" -d {self.delay}'
                ],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                check=True,
                timeout=30,
            )
        assert wait_until(lambda: groupfile.exists() and groupfile.read_text().strip(), 10)
        self.groups.append(int(groupfile.read_text()))

    def round_trip_ms(self, source, target, count=10):
        """The smallest of `count` pings from one host to another, in ms."""
        addr = self.address[target]
        ping = ["ip", "netns", "exec", self.spaces[source], "ping", "-n", "-W", "1"]
        assert wait_until(
            lambda: subprocess.run([*ping, "-c", "1", addr], capture_output=True).returncode == 0,
            20,
        ), f"{target} does not answer {source}"
        out = subprocess.run(
            [*ping, "-c", str(count), "-i", "0.2", addr],
            capture_output=True,
            text=True,
            timeout=60,
            check=True,
        ).stdout
        return float(re.search(r"= ([0-9.]+)/", out).group(1))

    def stop_delays(self):
        """Ends vde_switch, wirefilter and sleep; returns those left."""
        members = [p for g in self.groups for p in group_members(g)]
        for pgid in self.groups:
            try:
                os.killpg(pgid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for pid in self.pids:
            if alive(pid):
                os.kill(pid, signal.SIGTERM)
        for pgid in self.groups:
            if not wait_until(lambda g=pgid: not group_members(g), 5):
                os.killpg(pgid, signal.SIGKILL)
        for pid in self.pids:
            if not wait_until(lambda p=pid: not alive(p), 5):
                os.kill(pid, signal.SIGKILL)
        left = [p for p in self.pids + members if not wait_until(lambda p=p: not alive(p), 5)]
        if self.sockets:
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        self.pids, self.groups = [], []
        return left

    def __exit__(self, *exc):
        left = self.stop_delays()
        for space in [*self.spaces.values(), self.switch]:
            ip("netns", "del", space, check=False)
        if self.sockets:
            shutil.rmtree(self.sockets, ignore_errors=True)
        assert not left, f"processes left: {left}"

    def run(self, role, argv, **kwargs):
        return subprocess.Popen(["ip", "netns", "exec", self.spaces[role], *argv], **kwargs)

    def link(self, role, state):
        ip("link", "set", self.ports[role], state, namespace=self.switch)


def write_dataset(directory, ranges):
    for tag, rows in ranges.groupby("tag"):
        (directory / f"tag={tag}").mkdir(parents=True)
        rows.drop(columns=["tag"]).to_parquet(directory / f"tag={tag}" / "a.parquet", index=False)


def test_a_cluster_across_namespaces_gives_the_same_fixes(tmp_path):
    log = generate.generate(seed=7, tags=12, duration=120.0)
    tables.write_table(log.anchors, tmp_path / "anchors.csv")
    write_dataset(tmp_path / "ranges", log.ranges)
    python = sys.executable
    replay = [
        python,
        "-m",
        "lvde_replay",
        "replay",
        str(tmp_path / "anchors.csv"),
        str(tmp_path / "ranges"),
        "--no-progress",
    ]
    subprocess.run(
        [*replay, "-o", str(tmp_path / "one.parquet")],
        check=True,
        stdout=subprocess.DEVNULL,
        timeout=300,
    )
    with Network(tmp_path, DELAY if CAN_DELAY else None) as net:
        if CAN_DELAY:
            # 3 ms +- 1 each way on a worker's link: a round trip of at least 2
            took = net.round_trip_ms("cli", "w1")
            print(f"round trip cli -> w1: {took:.2f} ms")
            assert took >= 2.0, took
            assert net.round_trip_ms("w1", "w2") >= 4.0  # through two delayed links
            assert net.round_trip_ms("cli", "sched") < 2.0  # no delay there
        scheduler = f"tcp://{net.address['sched']}:8786"
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        processes = [
            net.run(
                "sched",
                [
                    python,
                    "-m",
                    "distributed.cli.dask_scheduler",
                    "--host",
                    net.address["sched"],
                    "--port",
                    "8786",
                    "--no-dashboard",
                    "--idle-timeout",
                    "300",
                ],
                **quiet,
            )
        ]
        try:
            for role in ("w1", "w2"):
                processes.append(
                    net.run(
                        role,
                        [
                            python,
                            "-m",
                            "distributed.cli.dask_worker",
                            scheduler,
                            "--no-nanny",
                            "--nthreads",
                            "1",
                            "--host",
                            net.address[role],
                            "--no-dashboard",
                            "--death-timeout",
                            "120",
                        ],
                        **quiet,
                    )
                )
            wait = net.run(
                "cli",
                [
                    python,
                    "-c",
                    "import distributed, sys\n"
                    "with distributed.Client(sys.argv[1], timeout=60) as c:\n"
                    "    c.wait_for_workers(2, timeout=60)",
                    scheduler,
                ],
            )
            assert wait.wait(timeout=150) == 0
            done = net.run(
                "cli",
                [*replay, "--scheduler", scheduler, "-o", str(tmp_path / "cluster.parquet")],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            out, err = done.communicate(timeout=300)
            assert done.returncode == 0, err
            one = pd.read_parquet(tmp_path / "one.parquet")
            cluster = pd.read_parquet(tmp_path / "cluster.parquet")
            assert one.equals(cluster)  # NaN-free floats: equal is to the bit

            # the scheduler's link taken down mid-run: one line within --timeout
            # a log that runs well past the cut, however fast the solve: groups
            # of tags, each made and written alone, so that none is held whole
            for g in range(4):
                longer = generate.generate(seed=8 + g, tags=12, duration=6000.0)
                tags = f"G{g}-" + longer.ranges["tag"]
                write_dataset(tmp_path / "longer", longer.ranges.assign(tag=tags))
            del longer
            cut = net.run(
                "cli",
                [*replay[:5], str(tmp_path / "longer"), "--scheduler", scheduler, "--timeout", "5"],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            time.sleep(4)
            net.link("sched", "down")
            began = time.monotonic()
            out, err = cut.communicate(timeout=120)
            took = time.monotonic() - began
            assert (cut.returncode, err) == (
                2,
                f"error: the scheduler at {scheduler} did not answer within 5 s (--timeout): "
                "the connection to it is lost\n",
            )
            assert took < 5 + 5, took
        finally:
            end_all(processes)
    assert not [p for p in Path("/run/netns").glob(f"lv{os.getpid() % 100000}*")]
