"""A TCP connection of each shard's own that carries its steps and its states: a request byte
and raw actions there, raw rewards and dones (or the raw state) back, with nothing of Ray's in
between.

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

# The first byte of every request.
STEP = b"s"
STATE = b"g"


def _receive_into(connection: socket.socket, buffer: NDArray[np.generic]) -> None:
    """Fills ``buffer`` from ``connection``; refuses the end of the stream."""
    view = memoryview(buffer.reshape(-1).view(np.uint8))
    while len(view):
        received = connection.recv_into(view)
        if not received:
            raise ConnectionError("the other end closed the connection")
        view = view[received:]


class StepServer:
    """The shard's end: serves one connection until it closes, stepping ``step`` under ``lock``
    for each step request of ``size`` rows of actions, and sending ``state()`` for each state
    request."""

    def __init__(
        self,
        host: str,
        size: int,
        step: Callable[[NDArray[np.float32]], tuple[NDArray[np.float32], NDArray[np.bool_]]],
        state: Callable[[], NDArray[np.float32]],
        lock: threading.Lock,
    ) -> None:
        self._listener = socket.create_server((host, 0))
        self._actions = np.zeros((size, 8), np.float32)
        self._step = step
        self._state = state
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
            try:
                while request := connection.recv(1):
                    self._answer(connection, request)
            except OSError:
                return

    def _answer(self, connection: socket.socket, request: bytes) -> None:
        if request == STATE:
            with self._lock:  # the state read where it lives, so nothing may change it meanwhile
                connection.sendall(memoryview(self._state()).cast("B"))
            return
        _receive_into(connection, self._actions)
        with self._lock:
            rewards, dones = self._step(self._actions)
            reply = rewards.tobytes() + dones.tobytes()
        connection.sendall(reply)

    def close(self) -> None:
        self._listener.close()


class StepChannel:
    """The driver's end of one shard's channel, to the server at ``address``; every send and
    receive fails with an ``OSError`` after ``timeout`` seconds without progress."""

    def __init__(self, address: Address, timeout: float) -> None:
        self._connection = socket.create_connection(address, timeout=timeout)
        self._connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, actions: NDArray[np.float32]) -> None:
        self._connection.sendall(STEP + np.ascontiguousarray(actions).tobytes())

    def request_state(self) -> None:
        self._connection.sendall(STATE)

    def receive_into(self, *arrays: NDArray[np.generic]) -> None:
        """Fills ``arrays`` (contiguous), one after the other, with the answer."""
        for array in arrays:
            _receive_into(self._connection, array)

    def close(self) -> None:
        self._connection.close()
