#!/usr/bin/env python3
"""A shop's journal for the report's benchmark, as COPY text for psql.

  report_data.py journal ROWS DAYS COUNTERS RECORDS CHURN SEED > journal.copy
  report_data.py texnika ROWS DAYS COUNTERS RECORDS CHURN SEED > texnika.copy

Both runs with the same arguments make the same shop: ROWS journal rows
over DAYS days that end now, from COUNTERS counters ("Касса 1" ...), in
the shapes the program writes them (add, rent, delete, edit, with the
record's fields), and the records that are left, each with the sum of its
rentals as count_rent, so that the report's check finds nothing amiss.
The inventory starts with RECORDS records, added on the first day; of
the rows after those, the fraction CHURN each are adds, deletes and edits
(a delete or an edit takes a record out of the list, an edit puts a new
one in), the rest rentals and returns. With a small CHURN records live
long, and the check of the report sums more of the journal.
Times are spread over the shop's hours, 09:00 to 21:00 UTC.
"""
import random
import sys
import time

NAMES = ["Холодильник", "Пылесос", "Утюг", "Миксер", "Телевизор", "Фен", "Чайник", "Плита",
         "Стиральная машина", "Кофеварка", "Обогреватель", "Кондиционер"]
COUNTRIES = ["Россия", "Германия", "Китай", "Корея", "Япония", "Италия"]
MARKAS = ["Атлант", "Bosch", "Samsung", "LG", "Philips", "Vitek", "Gefest", "Indesit"]


def main():
    what, rows, days, counters = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    first, churn, seed = int(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7])
    rnd = random.Random(seed)
    end = int(time.time()) // 86400 * 86400 + 86400  # the end of today, UTC
    start = end - days * 86400
    out = sys.stdout
    write = out.write
    journal = what == "journal"

    live = []     # ids of the records there now
    where = {}    # id -> its place in live
    fields = {}   # id -> (name, country, year, marka, model)
    count = {}    # id -> count_rent
    next_id = [1]

    def new_record():
        i = next_id[0]
        next_id[0] += 1
        f = (rnd.choice(NAMES), rnd.choice(COUNTRIES), rnd.randint(1995, 2026), rnd.choice(MARKAS),
             "М-%d" % rnd.randint(1, 9999))
        fields[i] = f
        count[i] = 0
        where[i] = len(live)
        live.append(i)
        return i

    def drop(i):
        p = where.pop(i)
        last = live.pop()
        if last != i:
            live[p] = last
            where[last] = p

    def row(at, counter, kind, record, new, quantity, f):
        # Drawn in both runs, so that they make the same shop.
        u = rnd.getrandbits(128)
        if not journal:
            return
        u = (u & ~(0xF << 76) | (0x4 << 76)) & ~(0x3 << 62) | (0x2 << 62)
        h = "%032x" % u
        write("%s-%s-%s-%s-%s\t%s\tКасса %d\tkassa%d\t%s\t%s\t%s\t%s\t%s\t%s\t%d\t%s\t%s\n" % (
            h[0:8], h[8:12], h[12:16], h[16:20], h[20:32],
            time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(at)) + "+00", counter, counter, kind,
            record, "\\N" if new is None else new, "\\N" if quantity is None else quantity,
            f[0], f[1], f[2], f[3], f[4]))

    span = (end - start) // 86400
    per_day = (rows - first) / span
    made = 0
    for n in range(first):
        i = new_record()
        row(start + 9 * 3600 + n, rnd.randint(1, counters), "add", i, None, None, fields[i])
        made += 1
    day = 0
    while made < rows:
        # The rows of one day, at random moments of its working hours,
        # in order of time.
        today = rows - made if day == span - 1 else min(rows - made, int(per_day * (day + 1)) - int(per_day * day))
        base = start + day * 86400 + 9 * 3600
        moments = sorted(rnd.randrange(12 * 3600 * 1000) for _ in range(today))
        for ms in moments:
            at = base + ms // 1000
            c = rnd.randint(1, counters)
            r = rnd.random()
            if r < churn or len(live) < 100:
                i = new_record()
                row(at, c, "add", i, None, None, fields[i])
            elif r < 2 * churn:
                i = live[rnd.randrange(len(live))]
                row(at, c, "delete", i, None, count[i], fields[i])
                drop(i)
            elif r < 3 * churn:
                i = live[rnd.randrange(len(live))]
                old = count[i]
                drop(i)
                j = new_record()
                row(at, c, "edit", i, j, old, fields[j])
            else:
                i = live[rnd.randrange(len(live))]
                q = rnd.choice((1, 1, 1, 2, 3, -1, -1, -2))
                count[i] += q
                row(at, c, "rent", i, None, q, fields[i])
            made += 1
        day += 1
        if day >= span:
            day = span - 1  # the last day takes what is left
    if not journal:
        for i in sorted(live):
            f = fields[i]
            write("%d\t%s\t%s\t%d\t%s\t%s\t%d\n" % (i, f[0], f[1], f[2], f[3], f[4], count[i]))


if __name__ == "__main__":
    main()
