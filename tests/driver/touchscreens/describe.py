#!/usr/bin/env python3
"""Writes the emulated input devices of the touch-screen tests: for each device below, NAME.umockdev (its
sysfs and udev data) and NAME.ioctl (the answers of its evdev ioctls), in umockdev's formats.

    python3 tests/driver/touchscreens/describe.py     # rewrites the files beside this script

The axis ranges and properties follow real panels; the event streams (*.evemu) are written by hand."""
import os
import struct

EV_SYN, EV_KEY, EV_ABS = 0, 1, 3
ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_X, ABS_MT_Y, ABS_MT_ID = 0x00, 0x01, 0x2F, 0x35, 0x36, 0x39
ABS_MT_MAJOR, ABS_MT_MINOR, ABS_MT_ORIENTATION, ABS_MT_TOOL, ABS_MT_PRESSURE = 0x30, 0x31, 0x34, 0x37, 0x3A
BTN_LEFT, BTN_TOOL_FINGER, BTN_TOUCH = 0x110, 0x145, 0x14A
PROP_POINTER, PROP_DIRECT, PROP_BUTTONPAD = 0, 1, 2

DEVICES = {
    # A 10-finger protocol B panel (ILITEK-like USB controller).
    "screen-b": dict(name="ILITEK Multi-Touch-V5100", bus=3, vendor=0x222A, product=0x0001, node=5,
                     usb="1-1", props=[PROP_DIRECT], keys=[BTN_TOUCH],
                     abs={ABS_X: (0, 16383), ABS_Y: (0, 9599), ABS_MT_SLOT: (0, 9),
                          ABS_MT_X: (0, 16383), ABS_MT_Y: (0, 9599), ABS_MT_ID: (0, 65535)},
                     touchscreen=True),
    # The same panel plugged in again: a new node number, the same port.
    "screen-b-again": dict(name="ILITEK Multi-Touch-V5100", bus=3, vendor=0x222A, product=0x0001, node=7,
                           usb="1-1", props=[PROP_DIRECT], keys=[BTN_TOUCH],
                           abs={ABS_X: (0, 16383), ABS_Y: (0, 9599), ABS_MT_SLOT: (0, 9),
                                ABS_MT_X: (0, 16383), ABS_MT_Y: (0, 9599), ABS_MT_ID: (0, 65535)},
                           touchscreen=True),
    # A second panel of the same model without a serial number, on another port.
    "screen-b-twin": dict(name="ILITEK Multi-Touch-V5100", bus=3, vendor=0x222A, product=0x0001, node=10,
                          usb="1-4", props=[PROP_DIRECT], keys=[BTN_TOUCH],
                          abs={ABS_X: (0, 16383), ABS_Y: (0, 9599), ABS_MT_SLOT: (0, 9),
                               ABS_MT_X: (0, 16383), ABS_MT_Y: (0, 9599), ABS_MT_ID: (0, 65535)},
                          touchscreen=True),
    # The second one plugged in again: a new node number, the same port.
    "screen-b-twin-again": dict(name="ILITEK Multi-Touch-V5100", bus=3, vendor=0x222A, product=0x0001, node=11,
                                usb="1-4", props=[PROP_DIRECT], keys=[BTN_TOUCH],
                                abs={ABS_X: (0, 16383), ABS_Y: (0, 9599), ABS_MT_SLOT: (0, 9),
                                     ABS_MT_X: (0, 16383), ABS_MT_Y: (0, 9599), ABS_MT_ID: (0, 65535)},
                                touchscreen=True),
    # An older protocol A panel (eGalax-like): anonymous contacts, no slots; its range does not start at 0.
    "screen-a": dict(name="eGalax Inc. USB TouchController", bus=3, vendor=0x0EEF, product=0x0001, node=6,
                     usb="1-2", props=[PROP_DIRECT], keys=[BTN_TOUCH],
                     abs={ABS_X: (30, 2017), ABS_Y: (30, 2017), ABS_MT_X: (30, 2017), ABS_MT_Y: (30, 2017)},
                     touchscreen=True),
    # A single-touch resistive screen (Elo-like): no INPUT_PROP_DIRECT, ABS_X/ABS_Y and BTN_TOUCH only.
    "screen-single": dict(name="Elo TouchSystems 2700 IntelliTouch", bus=3, vendor=0x04E7, product=0x0020,
                          node=8, usb="1-3", props=[], keys=[BTN_TOUCH],
                          abs={ABS_X: (0, 4095), ABS_Y: (0, 4095)}, touchscreen=True),
    # A protocol B panel that reports each contact's shape (Wacom-like pen and touch): x and y at 10 units/mm
    # (409.5 by 239.9 mm), touch major and minor in millimetres, orientation a quarter turn at 90, pressure,
    # tool type (finger, pen, palm). An axis is (min, max) or (min, max, resolution).
    "screen-shape": dict(name="Wacom Pen and multitouch sensor Finger", bus=3, vendor=0x056A, product=0x5146,
                         node=12, usb="1-5", props=[PROP_DIRECT], keys=[BTN_TOUCH],
                         abs={ABS_X: (0, 4095, 10), ABS_Y: (0, 2399, 10), ABS_MT_SLOT: (0, 9),
                              ABS_MT_MAJOR: (0, 255, 1), ABS_MT_MINOR: (0, 255, 1),
                              ABS_MT_ORIENTATION: (-90, 90), ABS_MT_X: (0, 4095, 10), ABS_MT_Y: (0, 2399, 10),
                              ABS_MT_TOOL: (0, 2), ABS_MT_ID: (0, 65535), ABS_MT_PRESSURE: (0, 255)},
                         touchscreen=True),
    # A protocol A panel with touch major (in x units), pressure and tool type.
    "screen-shape-a": dict(name="eGalax Inc. USB TouchController", bus=3, vendor=0x0EEF, product=0x0002,
                           node=13, usb="1-6", props=[PROP_DIRECT], keys=[BTN_TOUCH],
                           abs={ABS_X: (0, 2047), ABS_Y: (0, 2047), ABS_MT_MAJOR: (0, 255),
                                ABS_MT_X: (0, 2047), ABS_MT_Y: (0, 2047), ABS_MT_TOOL: (0, 2),
                                ABS_MT_PRESSURE: (0, 255)},
                           touchscreen=True),
    # A clickpad: multitouch, but a pointer device with a finger tool.
    "touchpad": dict(name="SynPS/2 Synaptics TouchPad", bus=0x11, vendor=0x0002, product=0x0007, node=9,
                     usb=None, props=[PROP_POINTER, PROP_BUTTONPAD], keys=[BTN_LEFT, BTN_TOOL_FINGER, BTN_TOUCH],
                     abs={ABS_X: (1472, 5470), ABS_Y: (1408, 4498), ABS_MT_SLOT: (0, 1),
                          ABS_MT_X: (1472, 5470), ABS_MT_Y: (1408, 4498), ABS_MT_ID: (0, 65535)},
                     touchscreen=False),
}


def bitmap_bytes(bits, size):
    data = bytearray(size)
    for b in bits:
        data[b // 8] |= 1 << (b % 8)
    return bytes(data)


def kernel_words(bits):
    """A bitmap as the kernel shows it in uevent: 64-bit hex words, most significant first."""
    words = [0] * (max(bits) // 64 + 1) if bits else [0]
    for b in bits:
        words[b // 64] |= 1 << (b % 64)
    return " ".join("%x" % w for w in reversed(words))


def hexs(data):
    return data.hex().upper()


def ioctl_lines(d, slots_state=None):
    name = d["name"].encode()
    lines = [
        "EVIOCGBIT(0) 8 " + hexs(bitmap_bytes([EV_SYN, EV_KEY, EV_ABS], 8)),
        "EVIOCGNAME(0) %d %s" % (len(name) + 1, hexs(name.ljust(255, b"\0"))),
        "EVIOCGPHYS(0) 1 " + hexs(bytes(255)),
        "EVIOCGID 0 " + hexs(struct.pack("<HHHH", d["bus"], d["vendor"], d["product"], 0x0110)),
        "EVIOCGVERSION 0 01000100",
        "EVIOCGPROP(0) 8 " + hexs(bitmap_bytes(d["props"], 8)),
        "EVIOCGBIT(2) 8 " + hexs(bytes(8)),
        "EVIOCGBIT(3) 8 " + hexs(bitmap_bytes(d["abs"].keys(), 8)),
        "EVIOCGBIT(17) 8 " + hexs(bytes(8)),
        "EVIOCGBIT(1) 96 " + hexs(bitmap_bytes(d["keys"], 96)),
        "EVIOCGBIT(5) 8 " + hexs(bytes(8)),
        "EVIOCGBIT(4) 8 " + hexs(bytes(8)),
        "EVIOCGBIT(21) 16 " + hexs(bytes(16)),
        "EVIOCGBIT(18) 8 " + hexs(bytes(8)),
        "EVIOCGKEY(0) 96 " + hexs(bytes(96)),
        "EVIOCGLED(0) 8 " + hexs(bytes(8)),
        "EVIOCGSW(0) 8 " + hexs(bytes(8)),
    ]
    for code, axis in sorted(d["abs"].items()):
        lo, hi, res = (axis + (0,))[:3]
        value = -1 if code == ABS_MT_ID else 0
        label = "EVIOCGABS" if code == 0 else "EVIOCGABS(%d)" % code
        lines.append("%s 0 %s" % (label, hexs(struct.pack("<6i", value if lo <= value else lo, lo, hi, 0, 0, res))))
    lines += mtslots_lines(d, slots_state or {})
    return lines


def mtslots_lines(d, state):
    """EVIOCGMTSLOTS answers; state maps a slot to (tracking id, x, y) or to {code: value} (the tracking id
    under ABS_MT_ID), the other slots are empty."""
    if ABS_MT_SLOT not in d["abs"]:
        return []
    count = d["abs"][ABS_MT_SLOT][1] + 1
    lines = []
    # libevdev asks for every multitouch axis of the device, in the order of their codes
    for code in sorted(c for c in d["abs"] if ABS_MT_SLOT < c <= 0x3D):
        values = []
        for s in range(count):
            slot = state.get(s, (-1, 0, 0))
            if isinstance(slot, tuple):
                slot = {ABS_MT_ID: slot[0], ABS_MT_X: slot[1], ABS_MT_Y: slot[2]}
            values.append(slot.get(code, -1 if code == ABS_MT_ID else 0))
        # libevdev asks for 256 slots whatever the device has
        values += [-1 if code == ABS_MT_ID else 0] * (256 - count)
        lines.append("EVIOCGMTSLOTS(0) 0 " + hexs(struct.pack("<257i", code, *values)))
    return lines


def umockdev_text(d):
    # The input device before its event node, as the kernel announces them.
    n = d["node"]
    inp = "input%d" % (n + 15)  # one input device per node
    if d["usb"]:
        parent = "/devices/pci0000:00/0000:00:14.0/usb1/%s/%s:1.0/0003:%04X:%04X.0001" % (
            d["usb"], d["usb"], d["vendor"], d["product"])
        ids = ["ID_PATH=pci-0000:00:14.0-usb-0:%s:1.0" % d["usb"][2:], "ID_VENDOR_ID=%04x" % d["vendor"],
               "ID_MODEL_ID=%04x" % d["product"], "ID_BUS=usb"]
    else:
        parent = "/devices/platform/i8042/serio1"
        ids = ["ID_PATH=platform-i8042-serio-1"]
    kind = "ID_INPUT_TOUCHSCREEN=1" if d["touchscreen"] else "ID_INPUT_TOUCHPAD=1"
    return "\n".join([
        "P: %s/input/%s" % (parent, inp),
        "E: ABS=" + kernel_words(list(d["abs"].keys())),
        "E: EV=b",
        "E: KEY=" + kernel_words(d["keys"]),
        'E: NAME="%s"' % d["name"],
        "E: PROP=" + kernel_words(d["props"]),
        "E: PRODUCT=%x/%x/%x/110" % (d["bus"], d["vendor"], d["product"]),
        "E: SUBSYSTEM=input",
        "A: name=" + d["name"],
        "A: properties=" + kernel_words(d["props"]),
        "",

        "P: %s/input/%s/event%d" % (parent, inp, n),
        "N: input/event%d" % n,
        "E: DEVNAME=/dev/input/event%d" % n,
        "E: ID_INPUT=1",
        "E: " + kind,
        *("E: " + i for i in ids),
        "E: MAJOR=13",
        "E: MINOR=%d" % (64 + n),
        "E: SUBSYSTEM=input",
        "A: dev=13:%d" % (64 + n),
        "",    ])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for base, d in DEVICES.items():
        with open(os.path.join(here, base + ".umockdev"), "w") as f:
            f.write(umockdev_text(d))
        with open(os.path.join(here, base + ".ioctl"), "w") as f:
            f.write("@DEV /dev/input/event%d\n" % d["node"])
            f.write("# %s: written by describe.py\n" % d["name"])
            f.write("\n".join(ioctl_lines(d)) + "\n")
    # screen-b for the resynchronisation test: after SYN_DROPPED the device's state is read again and shows
    # the finger of slot 0 (tracking id 10) moved to the middle and the finger of slot 1 lifted.
    d = DEVICES["screen-b"]
    with open(os.path.join(here, "screen-b-resync.ioctl"), "w") as f:
        f.write("@DEV /dev/input/event%d\n" % d["node"])
        f.write("# %s, then the state libevdev reads after SYN_DROPPED: written by describe.py\n" % d["name"])
        f.write("\n".join(ioctl_lines(d)) + "\n")
        f.write("# after SYN_DROPPED, in the order libevdev asks\n")
        f.write("\n".join(mtslots_lines(d, {0: (10, 8192, 4800)})) + "\n")
        f.write("EVIOCGKEY(0) 96 " + hexs(bitmap_bytes([BTN_TOUCH], 96)) + "\n")
        for code in (ABS_X, ABS_Y):
            label = "EVIOCGABS" if code == 0 else "EVIOCGABS(%d)" % code
            lo, hi = d["abs"][code][:2]
            f.write("%s 0 %s\n" % (label, hexs(struct.pack("<6i", 8192 if code == ABS_X else 4800, lo, hi, 0, 0, 0))))
    # screen-shape for the resynchronisation test: after SYN_DROPPED the finger of slot 0 (tracking id 10) has
    # become a palm, the finger of slot 1 (tracking id 11) presses harder.
    d = DEVICES["screen-shape"]
    with open(os.path.join(here, "screen-shape-resync.ioctl"), "w") as f:
        f.write("@DEV /dev/input/event%d\n" % d["node"])
        f.write("# %s, then the state libevdev reads after SYN_DROPPED: written by describe.py\n" % d["name"])
        f.write("\n".join(ioctl_lines(d)) + "\n")
        f.write("# after SYN_DROPPED\n")
        palm = {ABS_MT_ID: 10, ABS_MT_X: 1024, ABS_MT_Y: 1200, ABS_MT_MAJOR: 80, ABS_MT_MINOR: 60,
                ABS_MT_TOOL: 2, ABS_MT_PRESSURE: 128}
        finger = {ABS_MT_ID: 11, ABS_MT_X: 3072, ABS_MT_Y: 1200, ABS_MT_MAJOR: 12, ABS_MT_MINOR: 8,
                  ABS_MT_PRESSURE: 255}
        f.write("\n".join(mtslots_lines(d, {0: palm, 1: finger})) + "\n")
        f.write("EVIOCGKEY(0) 96 " + hexs(bitmap_bytes([BTN_TOUCH], 96)) + "\n")
        for code in (ABS_X, ABS_Y):
            label = "EVIOCGABS" if code == 0 else "EVIOCGABS(%d)" % code
            lo, hi, res = d["abs"][code]
            f.write("%s 0 %s\n" % (label, hexs(struct.pack("<6i", 1024 if code == ABS_X else 1200, lo, hi, 0, 0,
                                                              res))))


main()
