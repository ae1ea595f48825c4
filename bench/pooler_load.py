#!/usr/bin/env python3
"""Many counters renting at once, each a real copy of the program.

    pooler_load.py PROGRAM CONNINFO COUNTERS SECONDS RECORDS PREFIX OUT.json

Starts COUNTERS copies of PROGRAM --database CONNINFO --counter
PREFIX<i>, input and output on pipes, and has each, until SECONDS are
over: wait 1 s (the think time), type "3" and Enter (the listing of all
RECORDS), a random record's number, then "1" and Enter for the quantity
(on a pipe that Enter is also the key the rental waits for). A rental's
time is from its quantity's Enter to the menu drawn again: the change's
round trip and the program's own work around it. Then every copy's input
is closed and it ends. Writes, as JSON: each counter's rentals (by the
driver's count), the rental times in microseconds, and every piece of
output that says a change was not saved or was kept at the counter.
"""
import asyncio
import json
import os
import random
import sys
import time

MENU = "5 Редактировать данные".encode()
NUMBER = "Выберите номер".encode()
QUANTITY = "Введите количество".encode()
TROUBLE = ["Данные не сохранены".encode(), "Изменение сохранено на этом рабочем месте".encode(),
           "Проверьте по списку".encode(), "Нет связи с сервером".encode(), "Список не получен".encode()]


async def counter(program, conninfo, name, records, end, times, troubles):
    env = dict(os.environ, LC_ALL="C.UTF-8")
    p = await asyncio.create_subprocess_exec(program, "--database", conninfo, "--counter", name,
                                             stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
                                             stderr=asyncio.subprocess.STDOUT, env=env, limit=1 << 24)
    seen = bytearray()

    async def wait_for(text, after):
        while seen.find(text, after) < 0:
            chunk = await p.stdout.read(1 << 20)
            if not chunk:
                raise RuntimeError("%s ended: %r" % (name, bytes(seen[-300:])))
            seen.extend(chunk)
            # Only the tail is needed to find the next screen.
            if len(seen) > 1 << 22:
                keep = len(seen) - (1 << 16)
                for t in TROUBLE:
                    if seen.find(t, 0, keep) >= 0:
                        troubles.append("%s: %s" % (name, t.decode()))
                del seen[:keep]
                after = max(0, after - keep)
        return seen.find(text, after)

    rentals = 0
    try:
        await wait_for(MENU, 0)
        while time.monotonic() < end:
            await asyncio.sleep(1.0)
            mark = len(seen)
            p.stdin.write(b"3\n")
            await wait_for(NUMBER, mark)
            mark = len(seen)
            p.stdin.write(b"%d\n" % random.randint(1, records))
            await wait_for(QUANTITY, mark)
            mark = len(seen)
            t0 = time.monotonic()
            p.stdin.write(b"1\n")
            await wait_for(MENU, mark)
            times.append(int((time.monotonic() - t0) * 1e6))
            rentals += 1
    except Exception as e:  # the counter's failure is reported, the run goes on
        troubles.append("%s: %s" % (name, e))
    p.stdin.close()
    rest = await p.stdout.read()
    seen.extend(rest)
    await p.wait()
    for t in TROUBLE:
        if seen.find(t) >= 0:
            troubles.append("%s: %s" % (name, t.decode()))
    return rentals


async def main():
    program, conninfo, n, seconds, records, prefix, out = sys.argv[1:8]
    n, seconds, records = int(n), int(seconds), int(records)
    end = time.monotonic() + seconds
    times, troubles = [], []
    counts = await asyncio.gather(*[counter(program, conninfo, "%s%d" % (prefix, i), records, end, times, troubles)
                                    for i in range(n)])
    with open(out, "w") as f:
        json.dump({"rentals": {"%s%d" % (prefix, i): c for i, c in enumerate(counts)},
                   "times_us": times, "troubles": troubles, "seconds": seconds}, f)


asyncio.run(main())
