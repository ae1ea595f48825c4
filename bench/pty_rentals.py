#!/usr/bin/env python3
"""Rentals at a terminal, each timed from its first key to the menu again.

    pty_rentals.py ROUNDS PROGRAM [ARGUMENT ...]

Starts PROGRAM with its arguments in a pseudo-terminal, waits for its
menu (up to a minute: a start-up offline may wait for the server first),
then ROUNDS times: types "3" and Enter and times until the prompt for the
record's number is on the screen (the listing, and in the database mode
the try of the server before it), types "1" and Enter, then "1" and Enter
for the quantity followed at once by a key for the wait after the
rental, and times until the menu is drawn again (the rental kept or
saved). Ctrl+D at the menu ends the program. Prints one line a round:
"listing_us change_us command_us", the last from the "3" to the menu.
"""
import os
import pty
import select
import sys
import time

MENU = "5 Редактировать данные".encode()
NUMBER = "Выберите номер".encode()
QUANTITY = "Введите количество".encode()


def main():
    rounds, argv = int(sys.argv[1]), sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    seen = bytearray()

    def wait_for(text, after, limit=60.0):
        # Only what came since the last look is searched (a listing of
        # 100,000 records is megabytes).
        end = time.monotonic() + limit
        while seen.find(text, after) < 0:
            after = max(after, len(seen) - len(text))
            left = end - time.monotonic()
            if left <= 0:
                raise SystemExit("pty_rentals: no %r on the screen: %r" % (text, bytes(seen[-400:])))
            r, _, _ = select.select([fd], [], [], left)
            if r:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise SystemExit("pty_rentals: the program ended: %r" % bytes(seen[-400:]))
                seen.extend(chunk)
        return time.monotonic()

    wait_for(MENU, 0)
    for _ in range(rounds):
        del seen[:]  # what the rounds before showed is not looked at again
        t0 = time.monotonic()
        os.write(fd, b"3\r")
        t1 = wait_for(NUMBER, 0)
        mark = len(seen)
        os.write(fd, b"1\r")
        wait_for(QUANTITY, mark)
        mark = len(seen)
        t2 = time.monotonic()
        os.write(fd, b"1\r")
        os.write(fd, b"x")
        t3 = wait_for(MENU, mark)
        print("%d %d %d" % ((t1 - t0) * 1e6, (t3 - t2) * 1e6, (t3 - t0) * 1e6), flush=True)
    os.write(fd, b"\x04")
    # Whatever it writes until it ends is read, so that it never blocks.
    while True:
        try:
            if not os.read(fd, 65536):
                break
        except OSError:
            break
    os.waitpid(pid, 0)


main()
