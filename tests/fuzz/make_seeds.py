#!/usr/bin/env python3
"""Writes the seeds of the targets whose input is read with libFuzzer's FuzzedDataProvider, from real inputs:
the D-Bus reports the desktops send (kwin_report, gnome_report), the touch screens' evemu recordings of
tests/driver/touchscreens (evdev_events), the records of driver/scripts/drag.txt as a client injects them
(helper_requests) and the helper's replies and event batches (helper_replies). FuzzedDataProvider takes numbers from the end of the input and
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


def record(kind, device, contact, x=0, y=0, state=0):
    event = bytearray(76)
    event[4] = state
    event[12:16] = x.to_bytes(4, 'little', signed=True)
    event[16:20] = y.to_bytes(4, 'little', signed=True)
    event[68] = device
    event[69] = contact
    event[72:76] = kind.to_bytes(4, 'little')
    return bytes(event)


POSITION, TOUCH_STATE, QUIT = 1, 2, 512
drag = [record(POSITION, 1, 0, 6000, 32768), record(TOUCH_STATE, 1, 0, state=1),
        record(POSITION, 1, 0, 6900, 32768), record(TOUCH_STATE, 1, 0, state=0)]


def header(op, a, b):
    return (0x314B4E5A).to_bytes(4, 'little') + op.to_bytes(4, 'little') + a.to_bytes(4, 'little', signed=True) + \
        b.to_bytes(4, 'little', signed=True)


os.makedirs(os.path.join(here, 'corpus', 'helper_replies'), exist_ok=True)
replies = {
    'reply-ok': header(100, 1, 0),
    'reply-status': header(100, 1, 0) + b'pid=4242\nhome=/tmp/h/\nmouse_emulation=1\ncalibration=off\nclients=1\n',
    'reply-refused': header(100, 0, 0) + b'no display 9',
    'events': header(101, len(drag), 0) + b''.join(drag),
    'events-empty': header(101, 0, 0),
}
for name, data in replies.items():
    with open(os.path.join(here, 'corpus', 'helper_replies', name), 'wb') as out:
        out.write(data)

# helper_requests: the records in front, then (from the end) the displays and the contact that is down.
os.makedirs(os.path.join(here, 'corpus', 'helper_requests'), exist_ok=True)
for name, records, displays, down in (('drag', drag, [1], (0, 0)), ('lift-of-a-vanished-display', [record(TOUCH_STATE, 3, 2)], [1], (3, 2)),
                                      ('quit', [record(QUIT, 0, 0)], [], (0, 0))):
    seed = Seed()
    seed.integer(len(displays), 0, 4)
    for d in displays:
        seed.integer(d, 1, 255)
    seed.integer(down[0], 0, 255)
    seed.integer(down[1], 0, 255)
    seed.front = b''.join(records)
    with open(os.path.join(here, 'corpus', 'helper_requests', name), 'wb') as out:
        out.write(seed.data())
