"""A TCP connection of each shard's own that carries its steps: raw actions there, raw rewards
and dones back, with nothing of Ray's in between.

Ray's call costs about a millisecond by itself, and each argument more, which a step of a few
milliseconds feels; the connection adds about 0.2 ms. Ray still builds, places and watches the
actors and carries every other call. The shard serves the connection on a thread of its own,
under a lock that its Ray-called methods take too, so a step never overlaps another call. A shard
whose process died closes its end, so the driver reads the end of the stream at once; one that
stopped answering times out.
"""

import socket
import threading
from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

# A shard's host, port: where its channel listens.
Address = tuple[str, int]


def _receive_into(connection: socket.socket, buffer: NDArray[np.generic]) -> None:
    """Fills ``buffer`` from ``connection``; refuses the end of the stream."""
    view = memoryview(buffer.reshape(-1).view(np.uint8))
    while len(view):
        received = connection.recv_into(view)
        if not received:
            raise ConnectionError("the other end closed the connection")
        view = view[received:]


class StepServer:
    """The shard's end: serves one connection, stepping ``step`` under ``lock`` for each
    actions message of ``size`` rows, until the connection closes."""

    def __init__(
        self,
        host: str,
        size: int,
        step: Callable[[NDArray[np.float32]], tuple[NDArray[np.float32], NDArray[np.bool_]]],
        lock: threading.Lock,
    ) -> None:
        self._listener = socket.create_server((host, 0))
        self._actions = np.zeros((size, 8), np.float32)
        self._step = step
        self._lock = lock
        threading.Thread(target=self._serve, daemon=True, name="step-channel").start()

    @property
    def address(self) -> Address:
        host, port = self._listener.getsockname()[:2]
        return host, port

    def _serve(self) -> None:
        try:
            connection, _ = self._listener.accept()
        except OSError:
            return  # closed before the driver connected
        finally:
            self._listener.close()
        with connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if not self._actions.size:
                connection.recv(1)  # no rows, so no message ever comes: wait for the end
                return
            while True:
                try:
                    _receive_into(connection, self._actions)
                except OSError:
                    return
                with self._lock:
                    rewards, dones = self._step(self._actions)
                    reply = rewards.tobytes() + dones.tobytes()
                try:
                    connection.sendall(reply)
                except OSError:
                    return

    def close(self) -> None:
        self._listener.close()


class StepChannel:
    """The driver's end of one shard's channel, to the server at ``address``; every send and
    receive fails with an ``OSError`` after ``timeout`` seconds without progress."""

    def __init__(self, address: Address, timeout: float) -> None:
        self._connection = socket.create_connection(address, timeout=timeout)
        self._connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, actions: NDArray[np.float32]) -> None:
        self._connection.sendall(np.ascontiguousarray(actions).data)

    def receive_into(self, rewards: NDArray[np.float32], dones: NDArray[np.bool_]) -> None:
        _receive_into(self._connection, rewards)
        _receive_into(self._connection, dones)

    def close(self) -> None:
        self._connection.close()
