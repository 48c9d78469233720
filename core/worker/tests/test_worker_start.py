"""Starting and ending the worker process."""

import os
import socket
import subprocess
import threading

import pytest

from brindlecast_worker import server
from helpers import launch, start_worker


@pytest.mark.parametrize("secret", [None, ""])
def test_refuses_to_start_without_a_secret(tmp_path, secret):
    w = launch(tmp_path, secret=secret)
    assert w.proc.wait(timeout=30) != 0
    assert "BRINDLECAST_WORKER_SECRET is not set" in w.log()


def test_ends_when_its_port_is_taken(tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        w = launch(tmp_path, port=taken.getsockname()[1])
        assert w.proc.wait(timeout=60) != 0
    assert "Address already in use" in w.log()
    assert "listening" not in w.log()


def test_ends_with_0_when_the_parent_ends(tmp_path):
    parent = subprocess.Popen(["sleep", "600"])
    w = start_worker(tmp_path, parent=parent.pid)
    try:
        parent.kill()
        parent.wait()
        assert w.proc.wait(timeout=10) == 0
    finally:
        w.stop()


def test_ends_at_once_when_the_parent_is_already_gone(tmp_path):
    gone = subprocess.Popen(["true"])
    gone.wait()
    w = launch(tmp_path, parent=gone.pid)
    assert w.proc.wait(timeout=30) == 0
    assert "listening" not in w.log()


def test_without_process_descriptors_the_watch_polls_the_parent(monkeypatch):
    def unavailable(pid):
        raise OSError(38, "Function not implemented")

    class Ended(Exception):
        pass

    ended = threading.Event()

    def exit_now(code):
        assert code == 0
        ended.set()
        raise Ended

    def watch(pid):
        try:
            server.watch_parent(pid)
        except Ended:
            pass

    monkeypatch.setattr(os, "pidfd_open", unavailable)
    monkeypatch.setattr(os, "_exit", exit_now)
    parent = subprocess.Popen(["sleep", "600"])
    watch = threading.Thread(target=watch, args=(parent.pid,), daemon=True)
    watch.start()
    assert not ended.wait(0.5)
    parent.kill()
    parent.wait()
    assert ended.wait(10)
    watch.join(5)
