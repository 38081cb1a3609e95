#!/usr/bin/env python3
"""Writes the seeds of the targets whose input is read with libFuzzer's FuzzedDataProvider, from real inputs:
the D-Bus reports the desktops send (kwin_report, gnome_report) and the touch screens' evemu recordings of
tests/driver/touchscreens (evdev_events). FuzzedDataProvider takes numbers from the end of the input and
strings from its start, so each seed is built in the order the target consumes it.
    python3 tests/fuzz/make_seeds.py"""
import os
import re

here = os.path.dirname(os.path.abspath(__file__))
recordings = os.path.join(here, '..', 'driver', 'touchscreens')


class Seed:
    def __init__(self):
        self.front = b''
        self.tail = []  # bytes in the order they are consumed from the end

    def integer(self, value, low, high):
        span = high - low
        count = (span.bit_length() + 7) // 8
        self.tail.extend((value - low).to_bytes(count, 'big'))

    def string(self, text):
        self.front += text.encode().replace(b'\\', b'\\\\') + b'\\;'

    def data(self):
        return self.front + bytes(reversed(self.tail))


def dbus_seed(args):
    seed = Seed()
    seed.integer(len(args), 0, 5)

    def value(arg):
        kind, content = arg
        if kind == 'int':
            seed.integer(0, 0, 10)
            seed.integer(content, -2**31, 2**31 - 1)
        elif kind == 'uint':
            seed.integer(1, 0, 10)
            seed.integer(content, 0, 2**32 - 1)
        elif kind == 'str':
            seed.integer(9, 0, 10)
            seed.string(content)
        elif kind == 'variant':
            seed.integer(10, 0, 10)
            value(content)

    for arg in args:
        value(arg)
    return seed.data()


reports = {
    'int-pid': [('int', 2301), ('str', 'foot'), ('str', '~')],
    'uint-pid': [('uint', 2302), ('str', 'org.example.Viewer'), ('str', 'Viewer')],
    'variant-pid': [('variant', ('int', 2303)), ('str', 'foot'), ('str', 'a caption')],
    'no-window': [('int', 0), ('str', ''), ('str', '')],
    'string-pid': [('str', '2301'), ('str', 'foot'), ('str', '~')],
}
for target in ('kwin_report', 'gnome_report'):
    os.makedirs(os.path.join(here, 'corpus', target), exist_ok=True)
    for name, args in reports.items():
        with open(os.path.join(here, 'corpus', target, name), 'wb') as out:
            out.write(dbus_seed(args))

# The screens of the recordings: screen-b (x 0..16383, y 0..9599, 10 slots) and the single-touch screen.
os.makedirs(os.path.join(here, 'corpus', 'evdev_events'), exist_ok=True)
for file in sorted(os.listdir(recordings)):
    if not file.endswith('.evemu'):
        continue
    events = []
    for line in open(os.path.join(recordings, file)):
        m = re.match(r'E:\s+\S+\s+([0-9a-fA-F]+)\s+([0-9a-fA-F]+)\s+(-?\d+)', line)
        if m:
            events.append((int(m.group(1), 16), int(m.group(2), 16), int(m.group(3))))
    single = file.startswith('single')
    seed = Seed()
    seed.integer(2, 1, 255)  # display
    for low, high in ((0, 16383), (0, 9599)):
        seed.integer(low, -2**31, 2**31 - 1)
        seed.integer(high, -2**31, 2**31 - 1)
    seed.integer(0 if single else 1, 0, 255)  # multitouch
    seed.integer(1 if single else 10, -1, 300)  # slots
    seed.integer(0, 0, 255)  # no calibration
    for kind, code, value in events:
        seed.integer(0, 0, 255)  # an event given in full
        seed.integer(kind, 0, 65535)
        seed.integer(code, 0, 65535)
        seed.integer(value, -2**31, 2**31 - 1)
    with open(os.path.join(here, 'corpus', 'evdev_events', file[:-len('.evemu')]), 'wb') as out:
        out.write(seed.data())
