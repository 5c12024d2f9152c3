"""A Dask cluster across a network: the scheduler, two workers and the
command each in a network namespace of its own, joined by veth pairs to a
bridge in a fifth, reading one dataset on the shared file system. Needs
root and `ip`; run by `make test-netns-cluster` (LVDE_NETNS=1), skipped
elsewhere. Every address is inside the namespaces made here, every process
is bounded in time, and everything is torn down at the end."""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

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


def ip(*args, namespace=None, check=True):
    prefix = ["ip", "netns", "exec", namespace] if namespace else []
    return subprocess.run(
        [*prefix, "ip", *args], check=check, capture_output=True, text=True, timeout=30
    )


class Network:
    """The namespaces, their links to the bridge, their addresses."""

    def __init__(self):
        tag = f"lv{os.getpid() % 100000}"
        self.switch = f"{tag}sw"
        self.spaces = {role: f"{tag}{role}" for role in ROLES}
        self.ports = {role: f"{tag}p{i}" for i, role in enumerate(ROLES)}
        self.address = {role: f"{SUBNET}.{i + 2}" for i, role in enumerate(ROLES)}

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
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for space in [*self.spaces.values(), self.switch]:
            ip("netns", "del", space, check=False)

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
    with Network() as net:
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
            longer = generate.generate(seed=8, tags=12, duration=1500.0)
            write_dataset(tmp_path / "longer", longer.ranges)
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
            for p in processes:
                p.terminate()
            for p in processes:
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=20)
    assert not [p for p in Path("/run/netns").glob(f"lv{os.getpid() % 100000}*")]
